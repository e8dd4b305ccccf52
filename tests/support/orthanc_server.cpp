// SPDX-License-Identifier: GPL-2.0-or-later
#include "orthanc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test_support {
namespace {

constexpr const char* ORTHANC_EXECUTABLE = "/usr/sbin/Orthanc";

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits until the descriptor is ready for `events`; false on time-out.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{fd, events, 0};
    const int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw std::runtime_error(system_error("poll"));
  }
}

Socket connect_loopback(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  Socket socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_.fd() < 0) throw std::runtime_error(system_error("socket"));
  const sockaddr_in address = loopback_address(port);
  if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error(system_error("connect to 127.0.0.1:" + std::to_string(port)));
    if (!wait_for(socket_.fd(), POLLOUT, deadline)) throw std::runtime_error("connect to 127.0.0.1: timed out");
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      errno = error;
      throw std::runtime_error(system_error("connect to 127.0.0.1:" + std::to_string(port)));
    }
  }
  return socket_;
}

bool port_answers(std::uint16_t port) {
  try {
    connect_loopback(port, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string decode_chunked(const std::string& body) {
  std::string decoded;
  std::size_t position = 0;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", position);
    if (line_end == std::string::npos) throw std::runtime_error("HTTP: truncated chunked body");
    const std::size_t size = std::stoul(body.substr(position, line_end - position), nullptr, 16);
    position = line_end + 2;
    if (size == 0) return decoded;
    if (position + size > body.size()) throw std::runtime_error("HTTP: truncated chunk");
    decoded.append(body, position, size);
    position += size + 2;
  }
}

// True once `raw` holds the whole head and the whole body: as many bytes as Content-Length
// announces, or a chunked body up to its last chunk.
bool response_complete(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = lower(raw.substr(0, head_end));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return raw.size() >= head_end + 9 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  const std::size_t length = head.find("\r\ncontent-length:");
  if (length == std::string::npos) return false;
  const std::size_t expected = std::strtoul(head.c_str() + length + 17, nullptr, 10);
  return raw.size() - (head_end + 4) >= expected;
}

HttpResponse parse_response(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) {
    throw std::runtime_error("HTTP: the answer is not an HTTP response");
  }
  HttpResponse response;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) throw std::runtime_error("HTTP: bad status line");
  response.status = std::atoi(line.c_str() + space + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    response.headers[lower(line.substr(0, colon))] = line.substr(value_start);
  }
  response.body = raw.substr(head_end + 4);
  const auto encoding = response.headers.find("transfer-encoding");
  if (encoding != response.headers.end() && lower(encoding->second).find("chunked") != std::string::npos) {
    response.body = decode_chunked(response.body);
  } else if (const auto length = response.headers.find("content-length"); length != response.headers.end()) {
    const std::size_t expected = std::stoul(length->second);
    if (response.body.size() < expected) throw std::runtime_error("HTTP: truncated body");
    response.body.resize(expected);
  }
  return response;
}

bool process_ended(pid_t pid, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::filesystem::path make_temporary_directory(const std::filesystem::path& parent) {
  std::string pattern = ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / "orthanc-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(system_error("mkdtemp " + pattern));
  return pattern;
}

}  // namespace

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body, const std::string& content_type,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Socket connection = connect_loopback(port, deadline);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nAccept: */*\r\n";
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;

  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(connection.fd(), POLLOUT, deadline)) throw std::runtime_error("HTTP " + target + ": timed out");
    const ssize_t n = send(connection.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw std::runtime_error(system_error("HTTP " + target + ": send"));
    }
    sent += static_cast<std::size_t>(n);
  }
  // Read until the server closes or the announced body is complete: a server may keep the
  // connection open despite "Connection: close".
  std::string raw;
  while (!response_complete(raw)) {
    if (!wait_for(connection.fd(), POLLIN, deadline)) throw std::runtime_error("HTTP " + target + ": timed out");
    char buffer[65536];
    const ssize_t n = recv(connection.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw std::runtime_error(system_error("HTTP " + target + ": recv"));
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_response(raw);
}

std::uint16_t free_loopback_port() {
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) throw std::runtime_error(system_error("socket"));
  sockaddr_in address = loopback_address(0);
  if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(system_error("bind 127.0.0.1:0"));
  }
  socklen_t length = sizeof address;
  getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

OrthancServer::OrthancServer(OrthancOptions options) : options_(std::move(options)) {
  directory_ = make_temporary_directory(options_.parent_directory);
  try {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_once()) return;
    }
    throw std::runtime_error("Orthanc did not start; its log ends:\n" + log_tail());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

OrthancServer::~OrthancServer() {
  if (getpid() != owner_) return;
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void OrthancServer::write_configuration() const {
  vorlane::json::Object modalities;
  for (const std::string& caller : options_.callers) {
    modalities.set(caller, vorlane::json::Array{caller, "127.0.0.1", 104});
  }
  // Only the named callers, from loopback, may store and query; nothing is loaded or served
  // beyond the DICOM server and the REST interface.
  vorlane::json::Object configuration{
      {"Name", "vorlane-test"},
      {"StorageDirectory", (directory_ / "storage").string()},
      {"IndexDirectory", (directory_ / "index").string()},
      {"TemporaryDirectory", (directory_ / "temporary").string()},
      {"Plugins", vorlane::json::Array{}},
      {"LuaScripts", vorlane::json::Array{}},
      {"ExecuteLuaEnabled", false},
      {"RestApiWriteToFileSystemEnabled", false},
      {"HttpServerEnabled", true},
      {"HttpPort", http_port_},
      {"RemoteAccessAllowed", false},
      {"AuthenticationEnabled", false},
      {"OrthancExplorerEnabled", false},
      {"WebDavEnabled", false},
      {"HttpDescribeErrors", true},
      {"HttpThreadsCount", 8},
      {"DicomServerEnabled", true},
      {"DicomAet", options_.aet},
      {"DicomPort", dicom_port_},
      {"DicomCheckCalledAet", true},
      {"DicomAlwaysAllowEcho", false},
      {"DicomAlwaysAllowStore", false},
      {"DicomAlwaysAllowFind", false},
      {"DicomAlwaysAllowFindWorklist", false},
      {"DicomAlwaysAllowGet", false},
      {"DicomAlwaysAllowMove", false},
      {"DicomCheckModalityHost", true},
      {"DicomModalities", modalities},
      {"DicomModalitiesInDatabase", false},
      {"DicomThreadsCount", 4},
      {"DefaultEncoding", options_.default_encoding},
      {"StorageAccessOnFind", "Always"},
      {"SaveJobs", false},
      {"ConcurrentJobs", 1},
  };
  if (!options_.tls.certificate.empty()) {
    configuration.set("DicomTlsEnabled", true);
    configuration.set("DicomTlsCertificate", options_.tls.certificate.string());
    configuration.set("DicomTlsPrivateKey", options_.tls.key.string());
    configuration.set("DicomTlsTrustedCertificates", options_.tls.trusted.string());
    configuration.set("DicomTlsRemoteCertificateRequired", options_.tls.client_certificate_required);
  }
  std::ofstream file(directory_ / "orthanc.json", std::ios::binary | std::ios::trunc);
  file << vorlane::json::serialize(configuration) << '\n';
  if (!file.flush()) throw std::runtime_error("cannot write " + (directory_ / "orthanc.json").string());
}

bool OrthancServer::start_once() {
  dicom_port_ = free_loopback_port();
  do {
    http_port_ = free_loopback_port();
  } while (http_port_ == dicom_port_);
  write_configuration();

  const std::string executable = ORTHANC_EXECUTABLE;
  const std::string configuration = (directory_ / "orthanc.json").string();
  const std::string log = (directory_ / "orthanc.log").string();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error(system_error("fork"));
  if (child == 0) {
    // Its own process group keeps a terminal's Ctrl-C away from it, so that the owner stops
    // it in order; and it ends with the thread that started it, should that die first.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(125);
    const int null_input = open("/dev/null", O_RDONLY);
    const int log_output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_input < 0 || log_output < 0) _exit(126);
    dup2(null_input, STDIN_FILENO);
    dup2(log_output, STDOUT_FILENO);
    dup2(log_output, STDERR_FILENO);
    execl(executable.c_str(), executable.c_str(), configuration.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = child;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Ended on its own: most likely a port taken between our choice and its start.
      return false;
    }
    if (port_answers(http_port_) && port_answers(dicom_port_)) {
      try {
        if (http_request(http_port_, "GET", "/system", {}, {}, std::chrono::seconds(2)).status == 200) return true;
      } catch (const std::runtime_error&) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("Orthanc did not answer within 30 seconds; its log ends:\n" + log_tail());
}

void OrthancServer::stop() {
  // A forked child of the test program that runs our destructor must not stop the server.
  if (pid_ <= 0 || getpid() != owner_) return;
  kill(pid_, SIGTERM);
  if (!process_ended(pid_, options_.grace_period)) {
    kill(pid_, SIGKILL);
    process_ended(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
}

std::string OrthancServer::url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

vorlane::json::Object OrthancServer::peer(const std::string& calling_aet, double timeout_seconds) const {
  return vorlane::json::Object{{"aec", calling_aet},
                      {"aet", options_.aet},
                      {"host", "127.0.0.1"},
                      {"port", dicom_port_},
                      {"timeout", timeout_seconds}};
}

HttpResponse OrthancServer::get(const std::string& target) const { return http_request(http_port_, "GET", target); }

HttpResponse OrthancServer::post(const std::string& target, const std::string& body,
                                 const std::string& content_type) const {
  return http_request(http_port_, "POST", target, body, content_type);
}

HttpResponse OrthancServer::delete_(const std::string& target) const {
  return http_request(http_port_, "DELETE", target);
}

namespace {
vorlane::json::Value json_answer(const std::string& what, const HttpResponse& response) {
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error("Orthanc " + what + ": HTTP " + std::to_string(response.status) + " " + response.body);
  }
  return vorlane::json::parse(response.body);
}
}  // namespace

vorlane::json::Value OrthancServer::get_json(const std::string& target) const { return json_answer("GET " + target, get(target)); }

vorlane::json::Value OrthancServer::post_json(const std::string& target, const std::string& body,
                                     const std::string& content_type) const {
  return json_answer("POST " + target, post(target, body, content_type));
}

std::string OrthancServer::store(const std::filesystem::path& file) const {
  std::ifstream input(file, std::ios::binary);
  if (!input) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream bytes;
  bytes << input.rdbuf();
  const vorlane::json::Value answer = post_json("/instances", bytes.str(), "application/dicom");
  const vorlane::json::Value* id = answer.get("ID");
  if (id == nullptr || !id->is_string()) throw std::runtime_error("Orthanc stored " + file.string() + " without an ID");
  return id->as_string();
}

std::vector<std::string> OrthancServer::lookup(const std::string& key, const std::string& level) const {
  std::vector<std::string> ids;
  const vorlane::json::Value matches = post_json("/tools/lookup", key, "text/plain");
  for (const vorlane::json::Value& match : matches.as_array()) {
    if (match.get("Type") != nullptr && lower(match.get("Type")->as_string()) == lower(level)) {
      ids.push_back(match.get("ID")->as_string());
    }
  }
  return ids;
}

void OrthancServer::clear() const {
  const vorlane::json::Value patients = get_json("/patients");
  for (const vorlane::json::Value& patient : patients.as_array()) {
    const HttpResponse response = delete_("/patients/" + patient.as_string());
    if (response.status != 200) throw std::runtime_error("Orthanc: cannot delete patient " + patient.as_string());
  }
}

std::string OrthancServer::log_tail(std::size_t lines) const {
  std::ifstream log(directory_ / "orthanc.log");
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(log, line)) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  }
  std::string text;
  for (const std::string& kept : tail) text += kept + "\n";
  return text;
}

OrthancServer& shared_orthanc() {
  static std::unique_ptr<OrthancServer> server = std::make_unique<OrthancServer>();
  return *server;
}

}  // namespace test_support
