// SPDX-License-Identifier: GPL-2.0-or-later
// A real PACS for tests and scripts: Orthanc, started on 127.0.0.1 with free ports, a
// configuration of ours and storage of its own in a temporary directory, stopped (and the
// directory removed) when the object goes.
//
// Only callers that the configuration names, connecting from 127.0.0.1, may store and query;
// a wrong called AE title is refused at association time. The REST interface answers on
// loopback only and needs no login.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

namespace test_support {

struct HttpResponse {
  int status = 0;  // the HTTP status code
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 exchange with a server on 127.0.0.1 (a new connection, closed afterwards).
// Throws when the server cannot be reached or the answer is not HTTP.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = {}, const std::string& content_type = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (and nothing we started will).
std::uint16_t free_loopback_port();

struct OrthancOptions {
  std::string aet = "ORTHANC";
  // The calling AE titles allowed to store and query, each from 127.0.0.1.
  std::vector<std::string> callers = {"VORLANE", "DCMTK"};
  // Where the temporary directory is made; default: the system's temporary directory.
  std::filesystem::path parent_directory;
  // The character set Orthanc assumes for files that declare none and answers in when a
  // query does not ask for another (its DefaultEncoding).
  std::string default_encoding = "Latin1";
  // How long to wait for a clean stop before the process is killed.
  std::chrono::seconds grace_period{15};
  // DICOM over TLS on the DICOM port, which then speaks nothing else: PEM files for the
  // server's certificate and key and the CAs whose client certificates it trusts. Empty
  // `certificate`: plain TCP.
  struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::filesystem::path trusted;
    bool client_certificate_required = false;
  } tls;
};

class OrthancServer {
 public:
  explicit OrthancServer(OrthancOptions options = {});
  ~OrthancServer();
  OrthancServer(const OrthancServer&) = delete;
  OrthancServer& operator=(const OrthancServer&) = delete;

  const std::string& aet() const { return options_.aet; }
  const std::vector<std::string>& callers() const { return options_.callers; }
  std::uint16_t dicom_port() const { return dicom_port_; }
  std::uint16_t http_port() const { return http_port_; }
  std::string url() const;  // "http://127.0.0.1:<http port>"
  const std::filesystem::path& directory() const { return directory_; }
  pid_t pid() const { return pid_; }

  // The peer record that names this server in a request.
  vorlane::json::Object peer(const std::string& calling_aet = "VORLANE", double timeout_seconds = 10) const;

  // REST calls, each on a connection of its own, so several threads may call at once; the
  // *_json forms throw unless the answer is 2xx and parse its body.
  HttpResponse get(const std::string& target) const;
  HttpResponse post(const std::string& target, const std::string& body,
                    const std::string& content_type = "application/octet-stream") const;
  HttpResponse delete_(const std::string& target) const;
  vorlane::json::Value get_json(const std::string& target) const;
  vorlane::json::Value post_json(const std::string& target, const std::string& body,
                        const std::string& content_type = "application/json") const;

  // Stores a DICOM file through the REST interface and gives its Orthanc instance id.
  std::string store(const std::filesystem::path& file) const;
  // The Orthanc ids of the resources whose DICOM identifier (a UID, a patient ID) is `key`.
  std::vector<std::string> lookup(const std::string& key, const std::string& level) const;
  // Removes every patient, and so everything stored.
  void clear() const;

  // The last lines of Orthanc's own log, for failure messages.
  std::string log_tail(std::size_t lines = 30) const;

  // Stops the server now; the destructor then has nothing left to do.
  void stop();

 private:
  void write_configuration() const;
  bool start_once();  // false when the chosen ports were taken meanwhile

  OrthancOptions options_;
  std::filesystem::path directory_;
  std::uint16_t dicom_port_ = 0;
  std::uint16_t http_port_ = 0;
  pid_t pid_ = -1;
  pid_t owner_ = getpid();  // the process that started the server
};

// One Orthanc for the whole test program, started on first use and stopped at exit. Call it
// from the main thread: Orthanc is told to end when the thread that started it ends.
OrthancServer& shared_orthanc();

}  // namespace test_support
