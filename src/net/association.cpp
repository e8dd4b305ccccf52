#include "net/association.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/oflog/consap.h>
#include <dcmtk/oflog/layout.h>
#include <dcmtk/oflog/oflog.h>

#include "platform/console.h"

namespace net {

namespace {

// The largest PDU we announce; large PDUs mean fewer round trips for big files.
constexpr long MAX_RECEIVE_PDU_SIZE = ASC_MAXIMUMPDUSIZE;
constexpr T_ASC_PresentationContextID CONTEXT_ID = 1;

// The peer has gone (aborted, released or closed): nothing is left to release.
bool peer_has_gone(OFCondition condition) {
  return condition == DUL_PEERABORTEDASSOCIATION || condition == DUL_PEERREQUESTEDRELEASE ||
         condition == DUL_NETWORKCLOSED;
}

std::string hex_status(std::uint16_t status, bool upper_case) {
  char text[8];
  std::snprintf(text, sizeof text, upper_case ? "0x%04X" : "0x%04x", static_cast<unsigned>(status));
  return text;
}

void report_missing_status(std::string& job_status) {
  job_status = NO_VALID_RESPONSE_STATUS;
  platform::write_diagnostic_line(job_status);
}

void report_association_failed(std::string& job_status) {
  job_status = ASSOCIATION_FAILED_STATUS;
  platform::write_diagnostic_line(job_status);
}

}  // namespace

void route_toolkit_log_to_standard_error() {
  // Asking for a logger first lets the toolkit set up its defaults, which we then replace.
  OFLog::getLogger("dcmtk");
  dcmtk::log4cplus::SharedAppenderPtr console(new dcmtk::log4cplus::ConsoleAppender(true /* standard error */, true));
  OFunique_ptr<dcmtk::log4cplus::Layout> layout(new dcmtk::log4cplus::PatternLayout("%P: %m%n"));
  console->setLayout(OFmove(layout));
  dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
  root.removeAllAppenders();
  root.addAppender(console);
}

void enable_verbose_network_log() {
  OFLog::getLogger("dcmtk.dcmnet").setLogLevel(OFLogger::DEBUG_LOG_LEVEL);
}

struct Association::State {
  T_ASC_Network* network = nullptr;
  T_ASC_Association* association = nullptr;
  int timeout_seconds = 0;
  std::string abstract_syntax;
  std::string accepted_transfer_syntax;
  // An exchange broke off: the association is aborted rather than released.
  bool broken = false;
  // The peer aborted, released or closed the connection: nothing is left to end.
  bool gone = false;

  ~State() {
    if (association != nullptr) {
      if (!gone) {
        if (broken || ASC_releaseAssociation(association).bad()) ASC_abortAssociation(association);
      }
      ASC_destroyAssociation(&association);
    }
    if (network != nullptr) ASC_dropNetwork(&network);
  }

  void note_failure(OFCondition condition) {
    broken = true;
    if (peer_has_gone(condition)) gone = true;
  }
};

Association::Association(std::unique_ptr<State> state) : state_(std::move(state)) {}

Association::~Association() = default;

std::unique_ptr<Association> Association::request(const PeerRecord& peer, const PresentationContext& context) {
  // A peer that vanishes mid-exchange must come back as an outcome, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const int timeout = peer.timeout_seconds;
  dcmConnectionTimeout.set(timeout);
  dcmSocketReceiveTimeout.set(timeout);
  dcmSocketSendTimeout.set(timeout);

  auto state = std::make_unique<State>();
  state->timeout_seconds = timeout;
  state->abstract_syntax = context.abstract_syntax;

  OFCondition condition = ASC_initializeNetwork(NET_REQUESTOR, 0, timeout, &state->network);
  if (condition.bad()) throw std::runtime_error(std::string("cannot set up the network: ") + condition.text());

  T_ASC_Parameters* parameters = nullptr;
  condition = ASC_createAssociationParameters(&parameters, MAX_RECEIVE_PDU_SIZE);
  if (condition.bad()) throw std::runtime_error(std::string("cannot set up the association: ") + condition.text());
  // Until the request hands them to the association, the parameters are ours to free.
  struct ParametersGuard {
    T_ASC_Parameters*& parameters;
    ~ParametersGuard() {
      if (parameters != nullptr) ASC_destroyAssociationParameters(&parameters);
    }
  } parameters_guard{parameters};

  ASC_setAPTitles(parameters, peer.aec.c_str(), peer.aet.c_str(), nullptr);
  const std::string address = peer.host + ":" + std::to_string(peer.port);
  ASC_setPresentationAddresses(parameters, "localhost", address.c_str());

  std::vector<const char*> syntaxes;
  for (const std::string& syntax : context.transfer_syntaxes) syntaxes.push_back(syntax.c_str());
  condition = ASC_addPresentationContext(parameters, CONTEXT_ID, context.abstract_syntax.c_str(), syntaxes.data(),
                                         static_cast<int>(syntaxes.size()));
  if (condition.bad()) throw std::runtime_error(std::string("cannot offer the presentation context: ") + condition.text());

  OFString dump;
  DCMNET_DEBUG("Request Parameters:" << OFendl << ASC_dumpParameters(dump, parameters, ASC_ASSOC_RQ));
  condition = ASC_requestAssociation(state->network, parameters, &state->association, nullptr, nullptr, DUL_NOBLOCK,
                                     timeout);
  // The association structure owns the parameters now, established or not.
  if (state->association != nullptr) parameters = nullptr;
  if (condition == DUL_ASSOCIATIONREJECTED && state->association != nullptr) {
    T_ASC_RejectParameters reject;
    ASC_getRejectParameters(state->association->params, &reject);
    DCMNET_DEBUG("Association Rejected:" << OFendl << ASC_printRejectParameters(dump, &reject));
  }
  if (condition.bad()) {
    DCMNET_DEBUG("association not established: " << condition.text());
    if (state->association != nullptr) {
      // Nothing was established, so there is nothing to release.
      state->gone = true;
    }
    return nullptr;
  }

  DCMNET_DEBUG("Association Parameters Negotiated:" << OFendl
                                                    << ASC_dumpParameters(dump, state->association->params, ASC_ASSOC_AC));
  T_ASC_PresentationContext accepted;
  if (ASC_countAcceptedPresentationContexts(state->association->params) == 0 ||
      ASC_findAcceptedPresentationContext(state->association->params, CONTEXT_ID, &accepted).bad() ||
      accepted.resultReason != ASC_P_ACCEPTANCE) {
    platform::write_diagnostic_line("The peer accepted the association but rejected its presentation context for " +
                          context.abstract_syntax);
    return nullptr;  // the state's destructor releases the association
  }
  state->accepted_transfer_syntax = accepted.acceptedTransferSyntax;
  return std::unique_ptr<Association>(new Association(std::move(state)));
}

void Association::find(DcmDataset& identifier, const FindResponseHandler& on_response) {
  State& state = *state_;
  T_ASC_Association* association = state.association;

  T_DIMSE_Message request{};
  request.CommandField = DIMSE_C_FIND_RQ;
  T_DIMSE_C_FindRQ& find_request = request.msg.CFindRQ;
  const DIC_US message_id = association->nextMsgID++;
  find_request.MessageID = message_id;
  OFStandard::strlcpy(find_request.AffectedSOPClassUID, state.abstract_syntax.c_str(),
                      sizeof find_request.AffectedSOPClassUID);
  find_request.Priority = DIMSE_PRIORITY_MEDIUM;
  find_request.DataSetType = DIMSE_DATASET_PRESENT;

  OFString dump;
  DCMNET_DEBUG("Sending C-FIND Request" << OFendl
                                        << DIMSE_dumpMessage(dump, request, DIMSE_OUTGOING, &identifier, CONTEXT_ID));
  OFCondition condition =
      DIMSE_sendMessageUsingMemoryData(association, CONTEXT_ID, &request, nullptr, &identifier, nullptr, nullptr);
  if (condition.bad()) {
    DCMNET_DEBUG("C-FIND request not sent: " << condition.text());
    state.note_failure(condition);
    on_response(std::nullopt, nullptr);
    return;
  }

  for (;;) {
    T_DIMSE_Message response{};
    T_ASC_PresentationContextID context_id = 0;
    DcmDataset* status_detail = nullptr;
    condition = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, state.timeout_seconds, &context_id, &response,
                                     &status_detail);
    delete status_detail;  // the toolkit hands it to us; we have no use for it
    if (condition.bad()) {
      DCMNET_DEBUG("no C-FIND response: " << condition.text());
      state.note_failure(condition);
      on_response(std::nullopt, nullptr);
      return;
    }
    if (response.CommandField != DIMSE_C_FIND_RSP ||
        response.msg.CFindRSP.MessageIDBeingRespondedTo != message_id) {
      DCMNET_DEBUG("the peer answered the C-FIND with another message");
      state.broken = true;
      on_response(std::nullopt, nullptr);
      return;
    }
    const T_DIMSE_C_FindRSP& find_response = response.msg.CFindRSP;
    std::unique_ptr<DcmDataset> response_identifier;
    if (find_response.DataSetType != DIMSE_DATASET_NULL) {
      DcmDataset* received = nullptr;
      condition = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, state.timeout_seconds, &context_id,
                                               &received, nullptr, nullptr);
      response_identifier.reset(received);
      if (condition.bad()) {
        DCMNET_DEBUG("C-FIND response identifier not received: " << condition.text());
        state.note_failure(condition);
        on_response(std::nullopt, nullptr);
        return;
      }
    }
    DCMNET_DEBUG("Received C-FIND Response" << OFendl
                                            << DIMSE_dumpMessage(dump, response, DIMSE_INCOMING,
                                                                 response_identifier.get(), context_id));
    on_response(find_response.DimseStatus, response_identifier.get());
    if (!DICOM_PENDING_STATUS(find_response.DimseStatus)) return;
  }
}

std::optional<std::uint16_t> Association::store(DcmDataset& dataset, const std::string& sop_class_uid,
                                                 const std::string& sop_instance_uid) {
  State& state = *state_;
  const DcmXfer accepted(state.accepted_transfer_syntax.c_str());
  if (!dataset.canWriteXfer(accepted.getXfer())) {
    throw std::runtime_error("the file cannot be sent in the transfer syntax the peer accepted, " +
                             std::string(accepted.getXferName()));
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
                                         << DIMSE_dumpMessage(dump, request, DIMSE_OUTGOING, nullptr, CONTEXT_ID));
  T_DIMSE_C_StoreRSP response{};
  DcmDataset* status_detail = nullptr;
  const OFCondition condition =
      DIMSE_storeUser(state.association, CONTEXT_ID, &request, nullptr, &dataset, nullptr, nullptr, DIMSE_NONBLOCKING,
                      state.timeout_seconds, &response, &status_detail, nullptr, 0);
  delete status_detail;  // the toolkit hands it to us; we have no use for it
  if (condition.bad()) {
    DCMNET_DEBUG("no C-STORE response: " << condition.text());
    state.note_failure(condition);
    return std::nullopt;
  }
  DCMNET_DEBUG("Received C-STORE Response" << OFendl
                                           << DIMSE_dumpMessage(dump, response, DIMSE_INCOMING, nullptr, CONTEXT_ID));
  return response.DimseStatus;
}

void run_find(const PeerRecord& peer, DcmDataset& identifier, const std::function<void(DcmDataset&)>& on_identifier,
              std::string& job_status) {
  job_status = "success";
  std::unique_ptr<Association> association = Association::request(
      peer, {PATIENT_ROOT_FIND_UID, {EXPLICIT_VR_LITTLE_ENDIAN_UID, IMPLICIT_VR_LITTLE_ENDIAN_UID}});
  if (!association) {
    report_association_failed(job_status);
    return;
  }
  association->find(identifier, [&](std::optional<std::uint16_t> status, DcmDataset* response_identifier) {
    if (response_identifier != nullptr && !response_identifier->isEmpty()) on_identifier(*response_identifier);
    if (status) {
      platform::write_diagnostic_line("C-FIND query status: " + hex_status(*status, true));
    } else {
      report_missing_status(job_status);
    }
  });
}

std::string run_store(const PeerRecord& peer, const PresentationContext& context, DcmDataset& dataset,
                      const std::string& sop_class_uid, const std::string& sop_instance_uid) {
  std::string job_status = "success";
  std::unique_ptr<Association> association = Association::request(peer, context);
  if (!association) {
    report_association_failed(job_status);
    return job_status;
  }
  const std::optional<std::uint16_t> status = association->store(dataset, sop_class_uid, sop_instance_uid);
  if (status) {
    job_status = hex_status(*status, false);
    platform::write_diagnostic_line("C-STORE request status: " + job_status);
  } else {
    report_missing_status(job_status);
  }
  return job_status;
}

}  // namespace net
