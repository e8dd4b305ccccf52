// SPDX-License-Identifier: GPL-2.0-or-later
// orthanc-local COMMAND [ARG...]
//
// Runs COMMAND beside a local Orthanc of its own (the test fixture's server: 127.0.0.1, free
// ports, temporary storage) and stops Orthanc when COMMAND ends, whichever way it ends. The
// command finds the server in its environment:
//   ORTHANC_LOCAL_AET        the server's AE title (the called AE title)
//   ORTHANC_LOCAL_CALLERS    the calling AE titles it accepts, separated by spaces
//   ORTHANC_LOCAL_DICOM_PORT its DICOM port on 127.0.0.1
//   ORTHANC_LOCAL_HTTP_PORT  its REST port on 127.0.0.1
//   ORTHANC_LOCAL_URL        its REST interface, http://127.0.0.1:<port>
//   ORTHANC_LOCAL_DIRECTORY  its configuration, log and storage
// With --tls first, the DICOM port speaks only TLS and requires a client certificate; the
// certificates, made for the run, are named by
//   ORTHANC_LOCAL_TLS_CA           the CA that signed the server's and the client's certificate
//   ORTHANC_LOCAL_TLS_CERTIFICATE  the client certificate and
//   ORTHANC_LOCAL_TLS_KEY          its key.
// The exit status is the command's (128 + the signal number when a signal ended it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "orthanc_server.h"
#include "tls_certificates.h"

namespace {

volatile sig_atomic_t command_pid = 0;

void forward_signal(int signal_number) {
  if (command_pid > 0) kill(command_pid, signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tls = argc > 1 && std::string(argv[1]) == "--tls";
  if (tls) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::cerr << "usage: orthanc-local [--tls] COMMAND [ARG...]\n";
    return 2;
  }
  try {
    std::optional<test_support::TlsCertificates> certificates;
    test_support::OrthancOptions options;
    if (tls) {
      certificates.emplace();
      options.tls = {certificates->server_certificate(), certificates->server_key(), certificates->ca(), true};
      setenv("ORTHANC_LOCAL_TLS_CA", certificates->ca().c_str(), 1);
      setenv("ORTHANC_LOCAL_TLS_CERTIFICATE", certificates->client_certificate().c_str(), 1);
      setenv("ORTHANC_LOCAL_TLS_KEY", certificates->client_key().c_str(), 1);
    }
    test_support::OrthancServer server(options);
    std::string callers;
    for (const std::string& caller : server.callers()) callers += (callers.empty() ? "" : " ") + caller;
    setenv("ORTHANC_LOCAL_AET", server.aet().c_str(), 1);
    setenv("ORTHANC_LOCAL_CALLERS", callers.c_str(), 1);
    setenv("ORTHANC_LOCAL_DICOM_PORT", std::to_string(server.dicom_port()).c_str(), 1);
    setenv("ORTHANC_LOCAL_HTTP_PORT", std::to_string(server.http_port()).c_str(), 1);
    setenv("ORTHANC_LOCAL_URL", server.url().c_str(), 1);
    setenv("ORTHANC_LOCAL_DIRECTORY", server.directory().c_str(), 1);

    // Handlers, not SIG_IGN: the command must start with the default dispositions. A
    // terminal's Ctrl-C reaches the command directly; a signal sent to us alone is passed on.
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      execvp(argv[1], argv + 1);
      std::cerr << "orthanc-local: cannot run " << argv[1] << "\n";
      _exit(127);
    }
    command_pid = child;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    command_pid = 0;
    server.stop();
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  } catch (const std::exception& error) {
    std::cerr << "orthanc-local: " << error.what() << "\n";
    return 1;
  }
}
