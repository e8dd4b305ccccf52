// SPDX-License-Identifier: GPL-2.0-or-later
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

namespace test_support {

namespace {

// How long the peer waits for the worker at most, so that a broken test never hangs.
constexpr auto LONGEST_WAIT = std::chrono::seconds(60);
constexpr int POLL_SECONDS = 1;

int listen_on_loopback(int& port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, 4) != 0 || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(descriptor);
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  port = ntohs(address.sin_port);
  return descriptor;
}

// Reads and drops whatever comes until the other side closes the connection or the peer stops.
void drain_connection(int connection, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
  char buffer[4096];
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0 && ::read(connection, buffer, sizeof buffer) <= 0) break;
  }
}

void append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void append32(std::string& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  append16(out, static_cast<std::uint16_t>(value >> 16));
}

void append32_big(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The header of a PDU of 1,000 bytes (P-DATA-TF unless told), then one byte of it every 1.5 s: each read
// of the other side gets something, the PDU never ends.
void drip(int connection, const std::atomic<bool>& stop, char pdu_type = '\x04') {
  std::string header("\x04\x00\x00\x00\x03\xe8", 6);
  header[0] = pdu_type;
  if (::send(connection, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) return;
  const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 15 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::send(connection, "\x00", 1, MSG_NOSIGNAL) != 1) return;
  }
}

class Session {
 public:
  Session(const PeerScript& script, PeerObservation& observation, const std::atomic<bool>& stop)
      : script_(script), observation_(observation), stop_(stop) {}

  ~Session() {
    if (association_ != nullptr) {
      ASC_dropSCPAssociation(association_);
      ASC_destroyAssociation(&association_);
    }
    if (network_ != nullptr) ASC_dropNetwork(&network_);
  }

  void run(int connection) {
    connection_ = connection;
    // The toolkit takes the accepted connection instead of listening on a port of its own.
    dcmExternalSocketHandle.set(connection);
    OFCondition condition = ASC_initializeNetwork(NET_ACCEPTOR, 0, 10, &network_);
    if (condition.good()) {
      condition = ASC_receiveAssociation(network_, &association_, ASC_DEFAULTMAXPDU, nullptr, nullptr, OFFalse,
                                         DUL_NOBLOCK, 10);
    }
    dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
    if (condition.bad()) return;

    T_ASC_Parameters* parameters = association_->params;
    observation_.calling_ae_title = parameters->DULparams.callingAPTitle;
    observation_.called_ae_title = parameters->DULparams.calledAPTitle;
    std::vector<const char*> abstract_syntaxes;
    for (int i = 0; i < ASC_countPresentationContexts(parameters); ++i) {
      T_ASC_PresentationContext context;
      ASC_getPresentationContext(parameters, i, &context);
      observation_.abstract_syntaxes.push_back(context.abstractSyntax);
      std::vector<std::string> offered;
      for (int t = 0; t < context.transferSyntaxCount; ++t) offered.push_back(context.proposedTransferSyntaxes[t]);
      observation_.transfer_syntaxes.push_back(offered);
    }

    if (script_.behaviour == PeerBehaviour::RefuseAssociation) {
      T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                       ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED};
      ASC_rejectAssociation(association_, &reject);
      return;
    }
    // Rejecting the contexts: accept none of the offered abstract syntaxes.
    if (script_.behaviour != PeerBehaviour::RejectContext) {
      for (const std::string& syntax : observation_.abstract_syntaxes) abstract_syntaxes.push_back(syntax.c_str());
    }
    const char* none = "1.2.3.4.5.6.7.8.9";
    if (abstract_syntaxes.empty()) abstract_syntaxes.push_back(none);
    std::vector<const char*> transfer_syntaxes;
    for (const std::string& syntax : script_.accepted_transfer_syntaxes) transfer_syntaxes.push_back(syntax.c_str());
    ASC_acceptContextsWithPreferredTransferSyntaxes(parameters, abstract_syntaxes.data(),
                                                    static_cast<int>(abstract_syntaxes.size()),
                                                    transfer_syntaxes.data(),
                                                    static_cast<int>(transfer_syntaxes.size()));
    if (ASC_acknowledgeAssociation(association_).bad()) return;
    if (script_.behaviour == PeerBehaviour::FreezeAfterAssociation) {
      freeze();
      return;
    }
    if (script_.behaviour == PeerBehaviour::VanishAfterAssociation) {
      // Closing with data unread resets the connection under the worker's feet.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASC_dropAssociation(association_);
      ASC_destroyAssociation(&association_);
      return;
    }

    for (;;) {
      T_DIMSE_Message message{};
      T_ASC_PresentationContextID context_id = 0;
      condition = next_command(message, context_id);
      if (condition.bad()) return;
      if (message.CommandField == DIMSE_C_FIND_RQ) {
        if (!answer_find(message.msg.CFindRQ, context_id)) return;
      } else if (message.CommandField == DIMSE_C_CANCEL_RQ) {
        observation_.cancelled = true;  // every response is out already
      } else if (message.CommandField == DIMSE_C_STORE_RQ) {
        if (!answer_store(message.msg.CStoreRQ, context_id)) return;
      } else {
        return;
      }
    }
  }

 private:
  // Waits for the next command; a release request is acknowledged and an abort noted.
  OFCondition next_command(T_DIMSE_Message& message, T_ASC_PresentationContextID& context_id) {
    const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
    for (;;) {
      DcmDataset* detail = nullptr;
      const OFCondition condition =
          DIMSE_receiveCommand(association_, DIMSE_NONBLOCKING, POLL_SECONDS, &context_id, &message, &detail);
      delete detail;
      if (condition == DIMSE_NODATAAVAILABLE && !stop_ && std::chrono::steady_clock::now() < deadline) continue;
      if (condition == DUL_PEERREQUESTEDRELEASE && script_.behaviour == PeerBehaviour::IgnoreRelease) {
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      } else if (condition == DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(association_);
        observation_.released = true;
      } else if (condition == DUL_PEERABORTEDASSOCIATION) {
        observation_.aborted = true;
      }
      return condition;
    }
  }

  // A peer that hangs: the worker's bytes stay unread until the test stops the peer, and only
  // then are the PDUs it sent looked through for an A-ABORT.
  void freeze() {
    const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string received;
    char buffer[4096];
    for (;;) {
      pollfd waiting{connection_, POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0) break;
      const ssize_t n = ::read(connection_, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at + 6 <= received.size();) {
      if (received[at] == '\x07') observation_.aborted = true;
      std::uint32_t length = 0;
      for (int i = 2; i < 6; ++i) length = (length << 8) | static_cast<unsigned char>(received[at + i]);
      at += 6 + static_cast<std::size_t>(length);
    }
  }

  // Stays silent until the worker gives up on the association.
  void stay_silent() {
    T_DIMSE_Message message{};
    T_ASC_PresentationContextID context_id = 0;
    while (next_command(message, context_id).good()) {
    }
  }

  std::unique_ptr<DcmDataset> receive_data_set() {
    DcmDataset* data_set = nullptr;
    T_ASC_PresentationContextID context_id = 0;
    if (DIMSE_receiveDataSetInMemory(association_, DIMSE_NONBLOCKING, 10, &context_id, &data_set, nullptr, nullptr)
            .bad()) {
      delete data_set;
      return nullptr;
    }
    return std::unique_ptr<DcmDataset>(data_set);
  }

  bool send_find_response(const T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID context_id,
                          std::uint16_t status, DcmDataset* identifier) {
    T_DIMSE_C_FindRSP response{};
    response.MessageIDBeingRespondedTo = request.MessageID;
    std::strcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID);
    response.opts = O_FIND_AFFECTEDSOPCLASSUID;
    response.DimseStatus = status;
    response.DataSetType = identifier != nullptr ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
    T_DIMSE_C_FindRQ request_copy = request;
    return DIMSE_sendFindResponse(association_, context_id, &request_copy, &response, identifier, nullptr).good();
  }

  bool answer_find(const T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID context_id) {
    observation_.find_identifier = receive_data_set();
    if (!observation_.find_identifier) return false;
    const std::vector<std::shared_ptr<DcmDataset>>& matches = script_.matches;
    switch (script_.behaviour) {
      case PeerBehaviour::AnswerFind:
      case PeerBehaviour::IgnoreRelease:
        for (const auto& match : matches) {
          std::this_thread::sleep_for(script_.response_delay);
          if (!send_find_response(request, context_id, 0xFF00, match.get())) return false;
        }
        std::this_thread::sleep_for(script_.response_delay);
        return send_find_response(request, context_id, script_.final_status, nullptr);
      case PeerBehaviour::EndlessUntilCancel: {
        const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
        for (std::size_t i = 0; !matches.empty() && !stop_ && std::chrono::steady_clock::now() < deadline; ++i) {
          std::this_thread::sleep_for(script_.response_delay);
          if (!send_find_response(request, context_id, 0xFF00, matches[i % matches.size()].get())) return false;
          T_DIMSE_Message message{};
          T_ASC_PresentationContextID cancel_context = 0;
          DcmDataset* detail = nullptr;
          const OFCondition received =
              DIMSE_receiveCommand(association_, DIMSE_NONBLOCKING, 0, &cancel_context, &message, &detail);
          delete detail;
          if (received.good() && message.CommandField == DIMSE_C_CANCEL_RQ) {
            observation_.cancelled = true;
            return send_find_response(request, context_id, 0xFE00, nullptr);
          }
          if (received != DIMSE_NODATAAVAILABLE) return false;
        }
        return false;
      }
      case PeerBehaviour::IgnoreCancel: {
        const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
        for (std::size_t i = 0; !matches.empty() && !stop_ && std::chrono::steady_clock::now() < deadline; ++i) {
          std::this_thread::sleep_for(script_.response_delay);
          if (!send_find_response(request, context_id, 0xFF00, matches[i % matches.size()].get())) break;
        }
        return false;
      }
      case PeerBehaviour::AnswerAnotherMessage: {
        T_DIMSE_C_FindRQ other = request;
        other.MessageID = static_cast<DIC_US>(request.MessageID + 1);
        send_find_response(other, context_id, 0x0000, nullptr);
        stay_silent();
        return false;
      }
      case PeerBehaviour::MalformedPduAfterFind:
        // P-DATA-TF of 6 bytes whose one item claims 80: no receiver can take it apart.
        write_raw(std::string("\x04\x00\x00\x00\x00\x06\x00\x00\x00\x50\x01\x03", 12));
        drain();
        return false;
      case PeerBehaviour::CloseInMidPdu:
        // The header of a P-DATA-TF of 200 bytes, and 6 of them.
        write_raw(std::string("\x04\x00\x00\x00\x00\xc8\x00\x00\x00\xc4\x01\x03", 12));
        ::shutdown(connection_, SHUT_RDWR);
        return false;
      case PeerBehaviour::RawIdentifier:
        if (!write_find_response_raw(request, context_id, script_.raw_identifier, script_.raw_filler_bytes)) {
          return false;
        }
        stay_silent();
        return false;
      case PeerBehaviour::DripResponse:
        drip(connection_, stop_);
        return false;
      case PeerBehaviour::StopAfterFirstMatch:
        if (!matches.empty()) send_find_response(request, context_id, 0xFF00, matches.front().get());
        stay_silent();
        return false;
      case PeerBehaviour::AbortAfterFirstMatch:
        if (!matches.empty()) send_find_response(request, context_id, 0xFF00, matches.front().get());
        ASC_abortAssociation(association_);
        return false;
      default:
        return false;
    }
  }

  bool answer_store(const T_DIMSE_C_StoreRQ& request, T_ASC_PresentationContextID context_id) {
    observation_.store_sop_class_uid = request.AffectedSOPClassUID;
    observation_.store_sop_instance_uid = request.AffectedSOPInstanceUID;
    T_ASC_PresentationContext context;
    if (ASC_findAcceptedPresentationContext(association_->params, context_id, &context).good()) {
      observation_.store_transfer_syntax = context.acceptedTransferSyntax;
    }
    if (script_.behaviour == PeerBehaviour::AbortDuringStore) {
      // The data set is still on its way: the worker is sending when the abort arrives.
      ASC_abortAssociation(association_);
      return false;
    }
    observation_.stored_dataset = receive_data_set();
    if (!observation_.stored_dataset) return false;
    observation_.stores.push_back(
        {observation_.store_sop_class_uid, observation_.store_sop_instance_uid, observation_.store_transfer_syntax});
    const std::size_t number = observation_.stores.size();
    if (script_.behaviour == PeerBehaviour::DripResponse) {
      drip(connection_, stop_);
      return false;
    }
    if (script_.behaviour == PeerBehaviour::IgnoreStore || number > script_.stores_answered) {
      stay_silent();
      return false;
    }
    T_DIMSE_C_StoreRSP response{};
    response.MessageIDBeingRespondedTo = request.MessageID;
    std::strcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID);
    std::strcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID);
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    response.DimseStatus = number <= script_.store_statuses.size() ? script_.store_statuses[number - 1] : script_.store_status;
    response.DataSetType = DIMSE_DATASET_NULL;
    std::this_thread::sleep_for(script_.response_delay);
    T_DIMSE_C_StoreRQ request_copy = request;
    return DIMSE_sendStoreResponse(association_, context_id, &request_copy, &response, nullptr).good();
  }

  // A pending C-FIND response with the given identifier bytes, then `filler` bytes "A", as
  // P-DATA-TF PDUs written by hand and sent as they are made; false once the worker takes no
  // more.
  bool write_find_response_raw(const T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID context_id,
                               const std::string& identifier, std::uint64_t filler) const {
    constexpr std::size_t fragment = 16384;
    if (filler == 0) return write_raw(find_response_pdus(request, context_id, identifier, true));
    if (!write_raw(find_response_pdus(request, context_id, identifier, false))) return false;
    const std::string filled(fragment, 'A');
    while (filler > 0 && !stop_) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(filler, fragment));
      filler -= size;
      if (!write_raw(pdv_pdu(context_id, filled.substr(0, size), filler == 0 ? 0x02 : 0x00))) return false;
    }
    return true;
  }

  static std::string pdv_pdu(T_ASC_PresentationContextID context_id, const std::string& data, std::uint8_t control) {
    std::string pdu;
    pdu += '\x04';
    pdu += '\x00';
    append32_big(pdu, static_cast<std::uint32_t>(data.size() + 6));
    append32_big(pdu, static_cast<std::uint32_t>(data.size() + 2));
    pdu += static_cast<char>(context_id);
    pdu += static_cast<char>(control);
    pdu += data;
    return pdu;
  }

  // A pending C-FIND response with the given identifier bytes, as P-DATA-TF PDUs written by
  // hand: the command in implicit VR little endian, then the identifier in fragments, the last
  // marked as such unless more is to follow.
  static std::string find_response_pdus(const T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID context_id,
                                        const std::string& identifier, bool whole = true) {
    auto element = [](std::string& out, std::uint16_t tag, const std::string& value) {
      append16(out, 0x0000);
      append16(out, tag);
      append32(out, static_cast<std::uint32_t>(value.size()));
      out += value;
    };
    auto us = [](std::uint16_t value) {
      std::string bytes;
      append16(bytes, value);
      return bytes;
    };
    std::string sop_class = request.AffectedSOPClassUID;
    if (sop_class.size() % 2 != 0) sop_class += '\0';
    std::string body;
    element(body, 0x0002, sop_class);
    element(body, 0x0100, us(0x8020));
    element(body, 0x0120, us(request.MessageID));
    element(body, 0x0800, us(0x0000));  // a data set follows
    element(body, 0x0900, us(0xFF00));
    std::string group_length;
    append32(group_length, static_cast<std::uint32_t>(body.size()));
    std::string command;
    element(command, 0x0000, group_length);
    command += body;

    std::string pdus = pdv_pdu(context_id, command, 0x03);
    constexpr std::size_t fragment = 8192;
    for (std::size_t start = 0; start < identifier.size(); start += fragment) {
      const bool last = whole && start + fragment >= identifier.size();
      pdus += pdv_pdu(context_id, identifier.substr(start, fragment), last ? 0x02 : 0x00);
    }
    return pdus;
  }

  // Writes raw bytes on the association's connection, behind the toolkit's back; false when
  // the connection takes them no longer.
  bool write_raw(const std::string& bytes) const {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::send(connection_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads and drops whatever comes until the worker closes the connection.
  void drain() const { drain_connection(connection_, stop_); }

  const PeerScript& script_;
  PeerObservation& observation_;
  const std::atomic<bool>& stop_;
  int connection_ = -1;
  T_ASC_Network* network_ = nullptr;
  T_ASC_Association* association_ = nullptr;
};

}  // namespace

ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)) {
  listen_socket_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_socket_ >= 0) ::close(listen_socket_);
}

const PeerObservation& ScriptedPeer::observation() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return observation_;
}

void ScriptedPeer::serve() {
  const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
  int connection = -1;
  // The stop flag is looked at only after a poll, so that a connection already waiting when
  // the test stops the peer is still taken and recorded.
  for (;;) {
    pollfd waiting{listen_socket_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) {
      connection = ::accept4(listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
    if (stop_ || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (connection < 0) return;
  observation_.connected = true;
  if (script_.behaviour == PeerBehaviour::IgnoreAssociation) {
    drain_connection(connection, stop_);
    ::close(connection);
    return;
  }
  if (script_.behaviour == PeerBehaviour::DripAssociation) {
    pollfd waiting{connection, POLLIN, 0};
    char buffer[4096];
    if (::poll(&waiting, 1, 10000) > 0 && ::read(connection, buffer, sizeof buffer) > 0) drip(connection, stop_, '\x02');
    ::close(connection);
    return;
  }
  if (script_.behaviour == PeerBehaviour::GarbageForAssociation ||
      script_.behaviour == PeerBehaviour::DataForAssociation) {
    // Once the request has arrived, a PDU of type 0x99, which no version of the protocol has,
    // or a P-DATA-TF (one command fragment of context 1), which may come only after the acceptance.
    pollfd waiting{connection, POLLIN, 0};
    char buffer[4096];
    if (::poll(&waiting, 1, 10000) > 0 && ::read(connection, buffer, sizeof buffer) > 0) {
      const char garbage[] = {'\x99', '\x00', '\x00', '\x00', '\x00', '\x04', 'v', 'o', 'r', 'l'};
      const char data[] = {'\x04', '\x00', '\x00', '\x00', '\x00', '\x0a', '\x00', '\x00', '\x00', '\x06',
                           '\x01', '\x03', '\x00', '\x00', '\x00', '\x00'};
      if (script_.behaviour == PeerBehaviour::GarbageForAssociation) {
        ::send(connection, garbage, sizeof garbage, MSG_NOSIGNAL);
      } else {
        ::send(connection, data, sizeof data, MSG_NOSIGNAL);
      }
      drain_connection(connection, stop_);
    }
    ::close(connection);
    return;
  }
  Session(script_, observation_, stop_).run(connection);
}

int closed_port() {
  int port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

}  // namespace test_support
