// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/association.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/oflog/consap.h>
#include <dcmtk/oflog/layout.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/ofstd/ofsockad.h>
#include <dcmtk/ofstd/ofstd.h>

#include "dicom_io/files.h"
#include "dicom_io/memory_stream.h"
#include "text/utf8.h"
#include "dicom_io/nesting.h"
#include "image_decoders.h"
#include "platform/os.h"

namespace vorlane::net {

namespace {

using Clock = std::chrono::steady_clock;

// The largest PDU we announce; large PDUs mean fewer round trips for big files.
constexpr long MAX_RECEIVE_PDU_SIZE = ASC_MAXIMUMPDUSIZE;

// The peer has gone (aborted, released or closed): nothing is left to release.
bool peer_has_gone(OFCondition condition) {
  return condition == DUL_PEERABORTEDASSOCIATION || condition == DUL_PEERREQUESTEDRELEASE ||
         condition == DUL_NETWORKCLOSED;
}

// Whole seconds left until `deadline`, rounded up, for the toolkit's calls that count seconds.
int seconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// The deadline of the wait in progress. The toolkit bounds each read of the socket; this
// bounds the wait as a whole, which a peer that sends a byte now and then would otherwise
// stretch without end. A wait begins when the association is requested, when the program
// asks for the next response, and after anything was written (the peer's answer is due then).
struct WaitClock {
  std::chrono::seconds timeout{0};
  Clock::time_point deadline;
  // No wait runs past this, however many begin before it: the end of what is left of an
  // exchange as a whole (the final response of a cancelled query, say).
  Clock::time_point latest = Clock::time_point::max();
  bool restart_after_write = false;
  bool expired = false;

  void start_wait() {
    deadline = std::min(Clock::now() + timeout, latest);
    expired = false;
  }

  // Nothing more is waited for: an abort goes out and the connection is closed, whatever the
  // peer still sends or does not.
  void stop_waiting() {
    latest = Clock::now();
    deadline = latest;
    restart_after_write = false;
  }
};

// How often the last second of a wait looks for data.
constexpr std::chrono::milliseconds SHORT_STEP{10};

// The toolkit's TCP connection, each read bounded by the wait clock.
class DeadlineConnection : public DcmTCPConnection {
 public:
  DeadlineConnection(DcmNativeSocketType socket, WaitClock& clock) : DcmTCPConnection(socket), clock_(clock) {}

  // The toolkit waits in whole seconds; the last second before the deadline is waited in short
  // steps, so that a wait ends at its deadline and not up to a second after it.
  OFBool networkDataAvailable(int timeout) override {
    const Clock::time_point until =
        std::min(clock_.deadline, Clock::now() + std::chrono::seconds(std::max(timeout, 0)));
    for (;;) {
      if (Clock::now() >= clock_.deadline) {
        clock_.expired = true;
        return OFFalse;
      }
      const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(until - Clock::now()).count();
      if (DcmTCPConnection::networkDataAvailable(static_cast<int>(std::max<long long>(whole_seconds, 0)))) {
        return OFTrue;
      }
      const Clock::time_point now = Clock::now();
      if (now >= until) {
        if (now >= clock_.deadline) clock_.expired = true;
        return OFFalse;
      }
      if (whole_seconds < 1) std::this_thread::sleep_for(std::min<Clock::duration>(until - now, SHORT_STEP));
    }
  }

  ssize_t read(void* buffer, size_t size) override {
    // The toolkit reads without asking first when it expects the rest of a message.
    if (!networkDataAvailable(std::numeric_limits<int>::max())) return 0;  // taken as a closed connection
    const ssize_t received = DcmTCPConnection::read(buffer, size);
    platform::acknowledge_at_once(static_cast<std::uintptr_t>(getSocket()));
    return received;
  }

  ssize_t write(void* buffer, size_t size) override {
    const ssize_t written = DcmTCPConnection::write(buffer, size);
    if (clock_.restart_after_write) clock_.start_wait();
    return written;
  }

 private:
  WaitClock& clock_;
};

class DeadlineTransportLayer : public DcmTransportLayer {
 public:
  explicit DeadlineTransportLayer(WaitClock& clock) : clock_(clock) {}

  // The toolkit's association owns and deletes the connection made here.
  DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool secure) override {
    platform::send_without_delay(static_cast<std::uintptr_t>(socket));
    auto plain = std::make_unique<DeadlineConnection>(socket, clock_);
    if (!secure) return plain.release();
    return tls != nullptr ? tls->secure(std::move(plain)).release() : nullptr;
  }

  TlsClient* tls = nullptr;

 private:
  WaitClock& clock_;
};

// The peer's address as the toolkit can take it: an IPv4 address in dotted form, so that the
// toolkit looks nothing up itself, or a host name that has only IPv6 addresses. The lookup
// runs beside the caller so that it, too, ends at the deadline; a lookup still running then
// ends on its own and finds nobody waiting.
bool is_dotted_ipv4(const std::string& host) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    if (end == host.size()) return parts == 4;
    start = end + 1;
  }
}

std::optional<std::string> look_up_host(const std::string& host, Clock::time_point deadline) {
  if (is_dotted_ipv4(host)) return host;
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int family = 0;
    std::string ipv4;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    OFSockAddr address;
    // DCMTK 3.6.9 (the Windows build's) asks which families to look up; 3.6.7 looks up both.
#if OFFIS_DCMTK_VERSION_NUMBER >= 369
    OFStandard::getAddressByHostname(host.c_str(), AF_UNSPEC, address);
#else
    OFStandard::getAddressByHostname(host.c_str(), address);
#endif
    std::string ipv4;
    if (address.getFamily() == AF_INET) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&address.getSockaddr_in()->sin_addr);
      ipv4 = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
             std::to_string(bytes[3]);
    }
    const std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->family = address.getFamily();
    lookup->ipv4 = ipv4;
    lookup->done = true;
    lookup->done_signal.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_signal.wait_until(lock, deadline, [&] { return lookup->done; })) {
    DCMNET_DEBUG("the lookup of host " << host.c_str() << " took longer than the time-out");
    return std::nullopt;
  }
  if (lookup->family == 0) {
    DCMNET_DEBUG("unknown host " << host.c_str());
    return std::nullopt;
  }
  if (!lookup->ipv4.empty()) return lookup->ipv4;
  return host;
}

// The RLE decoder for files the peer takes only uncompressed, registered for as long as an
// association lasts; it is the toolkit's data set library's own, so it costs nothing to load.
struct RleDecoderRegistration {
  RleDecoderRegistration() { DcmRLEDecoderRegistration::registerCodecs(); }
  ~RleDecoderRegistration() { DcmRLEDecoderRegistration::cleanup(); }
  RleDecoderRegistration(const RleDecoderRegistration&) = delete;
  RleDecoderRegistration& operator=(const RleDecoderRegistration&) = delete;
};

}  // namespace

ImageDecoderRegistration::ImageDecoderRegistration() {
  const ImageDecoderEntryPoints entry_points = image_decoder_entry_points();
  entry_points.register_decoders();
  deregister_ = entry_points.deregister_decoders;
}

ImageDecoderRegistration::~ImageDecoderRegistration() { deregister_(); }

bool is_valid_uid(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view component = text.substr(start, end - start);
    if (component.empty() || component.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // "0" is a component; "02" is not, however a reader might take it.
    if (component.size() > 1 && component.front() == '0') return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

namespace {

// The toolkit's log on standard error in UTF-8, its lines ended with "\n" on every platform. Its
// messages carry the peer's bytes as they came (names in Latin-1, say), which a host that reads
// the log as UTF-8 cannot take: text that is UTF-8 passes, every other byte becomes "\xNN".
class Utf8StandardErrorAppender : public dcmtk::log4cplus::Appender {
 public:
  ~Utf8StandardErrorAppender() override { destructorImpl(); }
  void close() override { closed = true; }

 protected:
  void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
    const dcmtk::log4cplus::tstring& formatted = formatEvent(event);
    const std::string out = text::escape_non_utf8(std::string_view(formatted.c_str(), formatted.length()));
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

void route_toolkit_log_to_standard_error() {
  // Asking for a logger first lets the toolkit set up its defaults, which we then replace.
  OFLog::getLogger("dcmtk");
  dcmtk::log4cplus::SharedAppenderPtr console(new Utf8StandardErrorAppender());  // the pointer owns it
  OFunique_ptr<dcmtk::log4cplus::Layout> layout(new dcmtk::log4cplus::PatternLayout("%P: %m%n"));
  console->setLayout(OFmove(layout));
  dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
  root.removeAllAppenders();
  root.addAppender(console);
}

void enable_verbose_network_log() {
  OFLog::getLogger("dcmtk.dcmnet").setLogLevel(OFLogger::DEBUG_LOG_LEVEL);
}

namespace {

struct AcceptedContext {
  T_ASC_PresentationContextID id = 0;
  std::string abstract_syntax;
  std::string transfer_syntax;
};

// Keeps the events of an exchange in its outcome and hands each to the command's sink as it
// happens.
class Recorder {
 public:
  Recorder(Outcome& outcome, const EventSink& sink) : outcome_(outcome), sink_(sink) {}

  void record(Event event) {
    outcome_.events.push_back(std::move(event));
    if (sink_) sink_(outcome_.events.back());
  }

  Outcome& outcome() { return outcome_; }

 private:
  Outcome& outcome_;
  const EventSink& sink_;
};

// One established association. Destroying it releases it, or aborts it when an exchange on
// it broke off; that never throws and never waits longer than the peer's time-out.
class Association {
 public:
  // Requests the association with the contexts, offered in this order, and notes in the
  // recorder's outcome whether it was established. Null when it was not: refused, aborted, no
  // connection, or accepted with every presentation context rejected (released again then).
  static std::unique_ptr<Association> request(const PeerRecord& peer, const std::vector<PresentationContext>& contexts,
                                              Recorder& recorder);

  // Sends a C-FIND with `identifier` and takes the responses in the order they arrive, until
  // the final one or the limit's cancel, as run_find says.
  void find(DcmDataset& identifier, const IdentifierHandler& on_identifier, FindLimit limit, Recorder& recorder,
            FindOutcome& outcome);

  // The transfer syntax in which the peer takes `dataset` for `sop_class_uid`, trying the
  // accepted contexts in the order offered; empty when none fits (a compressed file whose
  // syntax the peer refused and which the toolkit cannot decompress). Where only decompression
  // fits, the image decoders are registered for the rest of the association first; throws,
  // naming the file, when their module cannot be loaded.
  std::optional<std::string> store_syntax(DcmDataset& dataset, const std::string& sop_class_uid);

  // Sends `dataset` with C-STORE in `transfer_syntax` (one of store_syntax's answers),
  // decompressing it first where needed; what became of it. Throws when the data set cannot be
  // put into that syntax.
  FileStore store(DcmDataset& dataset, const std::string& sop_class_uid, const std::string& sop_instance_uid,
                  const std::string& transfer_syntax);

  // An exchange broke off: nothing more is sent on the association.
  bool broken() const;

  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  struct State;

 private:
  explicit Association(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Association::State {
  RleDecoderRegistration rle_decoder;
  // Only once a file needs them: every other job goes without the codec libraries.
  std::optional<ImageDecoderRegistration> image_decoders;
  WaitClock clock;
  DeadlineTransportLayer transport{clock};
  T_ASC_Network* network = nullptr;
  T_ASC_Association* association = nullptr;
  int timeout_seconds = 0;
  std::vector<AcceptedContext> accepted;
  // An exchange broke off: the association is aborted rather than released.
  bool broken = false;
  // The peer aborted, released or closed the connection: nothing is left to end.
  bool gone = false;

  ~State() {
    if (association != nullptr) {
      if (!gone) {
        // A release is a wait of its own; once it failed, or an exchange broke off, the abort
        // waits for nothing, so that giving up costs no second time-out.
        clock.start_wait();
        if (broken || ASC_releaseAssociation(association).bad()) {
          clock.stop_waiting();
          ASC_abortAssociation(association);
        }
      }
      ASC_destroyAssociation(&association);
    }
    if (network != nullptr) ASC_dropNetwork(&network);
  }

  void note_failure(OFCondition condition) {
    broken = true;
    // A connection given up at the deadline still stands and is aborted.
    if (peer_has_gone(condition) && !clock.expired) gone = true;
  }
};

Association::Association(std::unique_ptr<State> state) : state_(std::move(state)) {}

Association::~Association() = default;

bool Association::broken() const { return state_->broken; }

std::unique_ptr<Association> Association::request(const PeerRecord& peer,
                                                  const std::vector<PresentationContext>& contexts,
                                                  Recorder& recorder) {
  // A peer that vanishes mid-exchange must come back as an outcome, not end the process.
  platform::ignore_broken_pipe_signal();

  auto state = std::make_unique<State>();
  const int timeout = peer.timeout_seconds;
  state->timeout_seconds = timeout;
  state->clock.timeout = std::chrono::seconds(timeout);
  state->clock.start_wait();  // the whole request: lookup, connection, negotiation
  const Clock::time_point deadline = state->clock.deadline;

  OFCondition condition = ASC_initializeNetwork(NET_REQUESTOR, 0, timeout, &state->network);
  if (condition.bad()) throw std::runtime_error(std::string("cannot set up the network: ") + condition.text());
  condition = ASC_setTransportLayer(state->network, &state->transport, 0 /* the state keeps it */);
  if (condition.bad()) throw std::runtime_error(std::string("cannot set up the network: ") + condition.text());

  T_ASC_Parameters* parameters = nullptr;
  // DCMTK 3.6.9 takes the connection time-out here and deprecates the form without it.
#if OFFIS_DCMTK_VERSION_NUMBER >= 369
  condition = ASC_createAssociationParameters(&parameters, MAX_RECEIVE_PDU_SIZE, dcmConnectionTimeout.get());
#else
  condition = ASC_createAssociationParameters(&parameters, MAX_RECEIVE_PDU_SIZE);
#endif
  if (condition.bad()) throw std::runtime_error(std::string("cannot set up the association: ") + condition.text());
  // Until the request hands them to the association, the parameters are ours to free.
  struct ParametersGuard {
    T_ASC_Parameters*& parameters;
    ~ParametersGuard() {
      if (parameters != nullptr) ASC_destroyAssociationParameters(&parameters);
    }
  } parameters_guard{parameters};

  ASC_setAPTitles(parameters, peer.aec.c_str(), peer.aet.c_str(), nullptr);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    std::vector<const char*> syntaxes;
    for (const std::string& syntax : contexts[i].transfer_syntaxes) syntaxes.push_back(syntax.c_str());
    const auto id = static_cast<T_ASC_PresentationContextID>(2 * i + 1);
    condition = ASC_addPresentationContext(parameters, id, contexts[i].abstract_syntax.c_str(), syntaxes.data(),
                                           static_cast<int>(syntaxes.size()));
    if (condition.bad()) {
      throw std::runtime_error(std::string("cannot offer the presentation context: ") + condition.text());
    }
  }

  const std::optional<std::string> address = look_up_host(peer.host, deadline);
  const std::string presentation_address = address ? *address + ":" + std::to_string(peer.port) : std::string();
  // The toolkit keeps at most 63 characters of the address, which would cut the port short.
  if (!address || presentation_address.size() > 63) {
    if (address) DCMNET_DEBUG("the host name is too long for the network layer: " << peer.host.c_str());
    return nullptr;
  }
  ASC_setPresentationAddresses(parameters, "localhost", presentation_address.c_str());
  if (peer.tls) {
    state->transport.tls = peer.tls.get();
    peer.tls->clear_failure();
    ASC_setTransportLayerType(parameters, OFTrue);
  }
  dcmConnectionTimeout.set(std::max(1, seconds_until(deadline)));
  dcmSocketReceiveTimeout.set(timeout);
  dcmSocketSendTimeout.set(timeout);

  OFString dump;
  DCMNET_DEBUG("Request Parameters:" << OFendl << ASC_dumpParameters(dump, parameters, ASC_ASSOC_RQ));
  condition = ASC_requestAssociation(state->network, parameters, &state->association, nullptr, nullptr, DUL_NOBLOCK,
                                     std::max(1, seconds_until(deadline)));
  // The association structure owns the parameters now, established or not.
  if (state->association != nullptr) parameters = nullptr;
  if (condition == DUL_ASSOCIATIONREJECTED && state->association != nullptr) {
    T_ASC_RejectParameters reject;
    ASC_getRejectParameters(state->association->params, &reject);
    DCMNET_DEBUG("Association Rejected:" << OFendl << ASC_printRejectParameters(dump, &reject));
  }
  if (condition.bad()) {
    DCMNET_DEBUG("association not established: " << condition.text());
    if (peer.tls) {
      if (const std::optional<std::string> failure = peer.tls->failure()) {
        recorder.record(Event{Event::Kind::TlsFailure, 0, 0, CancelReason::RequestLimit, *failure});
      }
    }
    if (state->association != nullptr) {
      // Nothing was established, so there is nothing to release.
      state->gone = true;
    }
    return nullptr;
  }
  state->clock.restart_after_write = true;

  // An acceptance answers every context offered. When none has its answer, no acceptance came:
  // the peer sent something else in its place (data, say), which the toolkit let pass. That
  // association was never established; it is aborted, and no line tells of an acceptance.
  bool answered = false;
  for (int i = 0; i < ASC_countPresentationContexts(state->association->params); ++i) {
    T_ASC_PresentationContext context;
    if (ASC_getPresentationContext(state->association->params, i, &context).good() &&
        context.resultReason != ASC_P_NOTYETNEGOTIATED) {
      answered = true;
    }
  }
  if (!answered) {
    DCMNET_DEBUG("association not established: the peer answered the request with something other than an acceptance");
    state->broken = true;
    return nullptr;
  }

  DCMNET_DEBUG("Association Parameters Negotiated:" << OFendl
                                                    << ASC_dumpParameters(dump, state->association->params, ASC_ASSOC_AC));
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    T_ASC_PresentationContext accepted;
    const auto id = static_cast<T_ASC_PresentationContextID>(2 * i + 1);
    if (ASC_findAcceptedPresentationContext(state->association->params, id, &accepted).good() &&
        accepted.resultReason == ASC_P_ACCEPTANCE) {
      state->accepted.push_back({id, contexts[i].abstract_syntax, accepted.acceptedTransferSyntax});
    }
  }
  if (state->accepted.empty()) {
    recorder.outcome().association = Outcome::Association::ContextsRejected;
    recorder.record(Event{Event::Kind::ContextRejected, 0, 0, CancelReason::RequestLimit,
                          contexts.front().abstract_syntax});
    return nullptr;  // the state's destructor releases the association
  }
  recorder.outcome().association = Outcome::Association::Established;
  return std::unique_ptr<Association>(new Association(std::move(state)));
}

void Association::find(DcmDataset& identifier, const IdentifierHandler& on_identifier, FindLimit limit,
                       Recorder& recorder, FindOutcome& outcome) {
  State& state = *state_;
  T_ASC_Association* association = state.association;
  const AcceptedContext& context = state.accepted.front();
  const E_TransferSyntax syntax = DcmXfer(context.transfer_syntax.c_str()).getXfer();

  // A query that cannot be encoded is our fault, never the peer's: it fails the run.
  try {
    dicom_io::encode_dataset(identifier, syntax);
  } catch (const dicom_io::Error& error) {
    throw std::runtime_error(std::string("the query cannot be encoded: ") + error.what());
  }

  T_DIMSE_Message request{};
  request.CommandField = DIMSE_C_FIND_RQ;
  T_DIMSE_C_FindRQ& find_request = request.msg.CFindRQ;
  const DIC_US message_id = association->nextMsgID++;
  find_request.MessageID = message_id;
  OFStandard::strlcpy(find_request.AffectedSOPClassUID, context.abstract_syntax.c_str(),
                      sizeof find_request.AffectedSOPClassUID);
  find_request.Priority = DIMSE_PRIORITY_MEDIUM;
  find_request.DataSetType = DIMSE_DATASET_PRESENT;

  auto no_valid_response = [&](const std::string& why, OFCondition failure) {
    DCMNET_DEBUG(why.c_str());
    state.note_failure(failure);
    if (!outcome.cancelled) {
      outcome.response_missing = true;
      return recorder.record(Event{Event::Kind::NoValidResponse});
    }
    // The matches asked for are in; only the end of the query is missing. The association
    // is aborted, and nothing of what was handed on is lost.
    recorder.record(Event{Event::Kind::CancelUnanswered, 0, outcome.matches, limit.reason,
                          state.clock.expired
                              ? "no final response within " + std::to_string(state.timeout_seconds) + " s"
                              : why});
  };

  OFString dump;
  DCMNET_DEBUG("Sending C-FIND Request" << OFendl
                                        << DIMSE_dumpMessage(dump, request, DIMSE_OUTGOING, &identifier, context.id));
  OFCondition condition =
      DIMSE_sendMessageUsingMemoryData(association, context.id, &request, nullptr, &identifier, nullptr, nullptr);
  if (condition.bad()) return no_valid_response(std::string("C-FIND request not sent: ") + condition.text(), condition);

  for (;;) {
    state.clock.start_wait();  // one wait per response, its identifier included
    T_DIMSE_Message response{};
    T_ASC_PresentationContextID context_id = 0;
    DcmDataset* status_detail = nullptr;
    condition = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, state.timeout_seconds, &context_id, &response,
                                     &status_detail);
    delete status_detail;  // the toolkit hands it to us; we have no use for it
    if (condition.bad()) return no_valid_response(std::string("no C-FIND response: ") + condition.text(), condition);
    if (response.CommandField != DIMSE_C_FIND_RSP ||
        response.msg.CFindRSP.MessageIDBeingRespondedTo != message_id) {
      return no_valid_response("the peer answered the C-FIND with another message", EC_Normal);
    }
    const T_DIMSE_C_FindRSP& find_response = response.msg.CFindRSP;
    std::unique_ptr<DcmDataset> response_identifier;
    if (find_response.DataSetType != DIMSE_DATASET_NULL && outcome.cancelled) {
      // After the cancel an identifier is only taken off the connection.
      dicom_io::MemoryOutputStream dropped(false);
      condition = DIMSE_receiveDataSetInFile(association, DIMSE_NONBLOCKING, state.timeout_seconds, &context_id,
                                             &dropped, nullptr, nullptr);
      if (condition.bad()) {
        return no_valid_response(std::string("C-FIND response identifier not received: ") + condition.text(),
                                 condition);
      }
    } else if (find_response.DataSetType != DIMSE_DATASET_NULL) {
      // The identifier is checked as its pieces arrive, before the toolkit's recursive reader
      // takes it: at the first fault (a value longer than its VR allows, nesting too deep, more
      // bytes than any identifier needs) nothing more is taken off the connection.
      dicom_io::ReceivedDatasetStream received(syntax, [&state] { state.clock.stop_waiting(); });
      condition = DIMSE_receiveDataSetInFile(association, DIMSE_NONBLOCKING, state.timeout_seconds, &context_id,
                                             &received, nullptr, nullptr);
      std::string bytes;
      if (condition.good() || received.refused()) {
        try {
          bytes = received.finish();
        } catch (const dicom_io::Error& error) {
          return no_valid_response(std::string("C-FIND response identifier refused: ") + error.what(), EC_Normal);
        }
      }
      if (condition.bad()) {
        return no_valid_response(std::string("C-FIND response identifier not received: ") + condition.text(),
                                 condition);
      }
      try {
        response_identifier = dicom_io::read_dataset(bytes.data(), bytes.size(), syntax);
      } catch (const dicom_io::Error& error) {
        return no_valid_response(std::string("C-FIND response identifier unreadable: ") + error.what(), EC_Normal);
      }
    }
    DCMNET_DEBUG("Received C-FIND Response" << OFendl
                                            << DIMSE_dumpMessage(dump, response, DIMSE_INCOMING,
                                                                 response_identifier.get(), context_id));
    if (response_identifier && !response_identifier->isEmpty()) {
      ++outcome.matches;
      on_identifier(*response_identifier);
    }
    outcome.statuses.push_back(find_response.DimseStatus);
    recorder.record(Event{Event::Kind::FindStatus, find_response.DimseStatus});
    if (!DICOM_PENDING_STATUS(find_response.DimseStatus)) return;
    if (!outcome.cancelled && limit.matches > 0 && outcome.matches >= limit.matches) {
      outcome.cancelled = true;
      recorder.record(Event{Event::Kind::Cancelled, 0, outcome.matches, limit.reason});
      // However busy the peer keeps the connection, its final response is waited for no longer
      // than one time-out from now.
      state.clock.latest = Clock::now() + state.clock.timeout;
      condition = DIMSE_sendCancelRequest(association, context.id, message_id);
      if (condition.bad()) return no_valid_response(std::string("C-CANCEL not sent: ") + condition.text(), condition);
    }
  }
}

std::optional<std::string> Association::store_syntax(DcmDataset& dataset, const std::string& sop_class_uid) {
  const E_TransferSyntax original = dataset.getOriginalXfer();
  const bool compressed = dicom_io::compressed_pixel_data(DcmXfer(original));
  // The decoders registered now are tried first (RLE's, and the image decoders once an earlier
  // file needed them), so that those are loaded only when nothing else takes the file.
  bool needs_image_decoders = false;
  for (const AcceptedContext& context : state_->accepted) {
    if (context.abstract_syntax != sop_class_uid) continue;
    const DcmXfer syntax(context.transfer_syntax.c_str());
    if (dataset.canWriteXfer(syntax.getXfer(), original)) return context.transfer_syntax;
    if (compressed && !dicom_io::compressed_pixel_data(syntax)) {
      if (DcmCodecList::canChangeCoding(original, syntax.getXfer())) return context.transfer_syntax;
      needs_image_decoders = true;
    }
  }
  if (!needs_image_decoders || state_->image_decoders) return std::nullopt;
  state_->image_decoders.emplace();
  return store_syntax(dataset, sop_class_uid);
}

FileStore Association::store(DcmDataset& dataset, const std::string& sop_class_uid, const std::string& sop_instance_uid,
                             const std::string& transfer_syntax) {
  State& state = *state_;
  const auto context = std::find_if(state.accepted.begin(), state.accepted.end(), [&](const AcceptedContext& c) {
    return c.abstract_syntax == sop_class_uid && c.transfer_syntax == transfer_syntax;
  });
  if (context == state.accepted.end()) throw std::logic_error("no accepted context for " + transfer_syntax);
  const DcmXfer syntax(transfer_syntax.c_str());
  if (!dicom_io::compressed_pixel_data(syntax) && dicom_io::compressed_pixel_data(DcmXfer(dataset.getOriginalXfer()))) {
    dicom_io::decompress_pixels(dataset, syntax.getXfer());
  }

  T_DIMSE_C_StoreRQ request{};
  request.MessageID = state.association->nextMsgID++;
  OFStandard::strlcpy(request.AffectedSOPClassUID, sop_class_uid.c_str(), sizeof request.AffectedSOPClassUID);
  OFStandard::strlcpy(request.AffectedSOPInstanceUID, sop_instance_uid.c_str(),
                      sizeof request.AffectedSOPInstanceUID);
  request.DataSetType = DIMSE_DATASET_PRESENT;
  request.Priority = DIMSE_PRIORITY_MEDIUM;

  OFString dump;
  DCMNET_DEBUG("Sending C-STORE Request" << OFendl
                                         << DIMSE_dumpMessage(dump, request, DIMSE_OUTGOING, nullptr, context->id));
  T_DIMSE_C_StoreRSP response{};
  DcmDataset* status_detail = nullptr;
  // The wait for the response starts once the last byte of the data set is written.
  state.clock.start_wait();
  const OFCondition condition =
      DIMSE_storeUser(state.association, context->id, &request, nullptr, &dataset, nullptr, nullptr, DIMSE_NONBLOCKING,
                      state.timeout_seconds, &response, &status_detail, nullptr, 0);
  delete status_detail;  // the toolkit hands it to us; we have no use for it
  if (condition.bad()) {
    DCMNET_DEBUG("no C-STORE response: " << condition.text());
    state.note_failure(condition);
    return FileStore{FileStore::Result::NoValidResponse};
  }
  DCMNET_DEBUG("Received C-STORE Response" << OFendl
                                           << DIMSE_dumpMessage(dump, response, DIMSE_INCOMING, nullptr, context->id));
  // What was read in from the file or decompressed to be sent is let go again, so that the
  // files of a long list do not pile up in memory.
  dataset.removeAllButOriginalRepresentations();
  dataset.compactElements(0);
  return FileStore{FileStore::Result::Stored, response.DimseStatus};
}

}  // namespace

FindOutcome run_find(const PeerRecord& peer, DcmDataset& identifier, const IdentifierHandler& on_identifier,
                     const EventSink& on_event, FindLimit limit) {
  FindOutcome outcome;
  Recorder recorder(outcome, on_event);
  {
    std::unique_ptr<Association> association = Association::request(
        peer, {{PATIENT_ROOT_FIND_UID, {EXPLICIT_VR_LITTLE_ENDIAN_UID, IMPLICIT_VR_LITTLE_ENDIAN_UID}}}, recorder);
    if (association) association->find(identifier, on_identifier, limit, recorder, outcome);
  }
  if (!outcome.established()) recorder.record(Event{Event::Kind::AssociationFailed});
  return outcome;
}

StoreOutcome run_store(const PeerRecord& peer, const std::vector<PresentationContext>& contexts,
                       const std::vector<FileToStore>& files, const EventSink& on_event) {
  StoreOutcome outcome;
  outcome.files.resize(files.size());
  Recorder recorder(outcome, on_event);
  {
    std::unique_ptr<Association> association = Association::request(peer, contexts, recorder);
    for (std::size_t i = 0; association && i < files.size() && !association->broken(); ++i) {
      const FileToStore& file = files[i];
      const std::optional<std::string> syntax = association->store_syntax(*file.dataset, file.sop_class_uid);
      if (!syntax) {
        outcome.files[i].result = FileStore::Result::NoContext;
        recorder.record(Event{Event::Kind::NoContextForFile});
        continue;
      }
      outcome.files[i] = association->store(*file.dataset, file.sop_class_uid, file.sop_instance_uid, *syntax);
      if (outcome.files[i].result == FileStore::Result::Stored) {
        recorder.record(Event{Event::Kind::StoreStatus, outcome.files[i].status});
      } else {
        recorder.record(Event{Event::Kind::NoValidResponse});
      }
    }
  }
  if (!outcome.established()) recorder.record(Event{Event::Kind::AssociationFailed});
  return outcome;
}

}  // namespace vorlane::net
