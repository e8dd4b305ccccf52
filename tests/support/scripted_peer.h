// SPDX-License-Identifier: GPL-2.0-or-later
// A DICOM peer that plays one scripted behaviour for one association, in a thread of the test,
// listening on 127.0.0.1 on a port of its own. It records what it received, so that a test
// can check the association and the identifier or data set as they arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

namespace test_support {

enum class PeerBehaviour {
  IgnoreAssociation,     // takes the TCP connection and never answers the association request
  RefuseAssociation,     // rejects the association request
  RejectContext,         // accepts the association, rejects every presentation context
  AnswerFind,            // each match as a pending response, then `final_status`
  IgnoreRelease,         // answers like AnswerFind, then never answers the release request
  IgnoreCancel,          // the matches as pending responses, one every `response_delay`, over and
                         // over, whatever C-CANCEL says
  EndlessUntilCancel,    // the same until a C-CANCEL arrives, then the final status 0xFE00
  AnswerAnotherMessage,  // answers the C-FIND as if it had another message ID
  StopAfterFirstMatch,   // the first match as a pending response, then silence
  AbortAfterFirstMatch,  // the first match as a pending response, then A-ABORT
  AnswerStore,           // answers the C-STORE with `store_status`
  IgnoreStore,           // receives the C-STORE and never answers
  VanishAfterAssociation,  // accepts the association, then closes the connection unannounced
  FreezeAfterAssociation,  // accepts the association, then neither reads nor writes nor closes
                           // until the test stops it
  // Faults below the DIMSE layer, written as raw bytes on the connection:
  GarbageForAssociation, // answers the association request with a PDU of no known type
  DataForAssociation,    // answers the association request with a P-DATA-TF, as if it were accepted
  MalformedPduAfterFind, // receives the C-FIND, then sends a P-DATA-TF whose item overruns it
  CloseInMidPdu,         // receives the C-FIND, sends the first bytes of a PDU and closes
  AbortDuringStore,      // sends an A-ABORT as soon as the C-STORE request begins to arrive
  RawIdentifier,         // one pending response whose identifier is `raw_identifier` as it stands
  // Sends the first bytes of a PDU and then one more every 1.5 s, never finishing it:
  DripAssociation,       // as the answer to the association request
  DripResponse,          // as the answer to the C-FIND or the C-STORE
};

struct PeerScript {
  PeerScript(PeerBehaviour behaviour, std::vector<std::shared_ptr<DcmDataset>> matches = {})
      : behaviour(behaviour), matches(std::move(matches)) {}

  PeerBehaviour behaviour;
  std::vector<std::shared_ptr<DcmDataset>> matches;
  std::uint16_t final_status = 0x0000;
  std::uint16_t store_status = 0x0000;
  // AnswerStore: the status of each C-STORE in turn, `store_status` for those beyond; and how
  // many C-STOREs are answered before the peer falls silent.
  std::vector<std::uint16_t> store_statuses;
  std::size_t stores_answered = static_cast<std::size_t>(-1);
  // Waited before each response is sent (AnswerFind, AnswerStore).
  std::chrono::milliseconds response_delay{0};
  // Transfer syntaxes the peer accepts, in its order of preference.
  std::vector<std::string> accepted_transfer_syntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
  // RawIdentifier: the bytes of the data set, in the accepted transfer syntax; then
  // `raw_filler_bytes` bytes "A", made as they are sent and never held whole (the value of an
  // element whose header ends `raw_identifier`, say).
  std::string raw_identifier;
  std::uint64_t raw_filler_bytes = 0;
};

// What the peer saw of the one association.
struct PeerObservation {
  bool connected = false;
  std::string calling_ae_title;
  std::string called_ae_title;
  std::vector<std::string> abstract_syntaxes;               // one per offered context
  std::vector<std::vector<std::string>> transfer_syntaxes;  // offered, per context
  std::unique_ptr<DcmDataset> find_identifier;
  std::unique_ptr<DcmDataset> stored_dataset;
  std::string store_sop_class_uid;
  std::string store_sop_instance_uid;
  std::string store_transfer_syntax;  // of the context the C-STORE came on
  // Every C-STORE received, in order: the last is the one above.
  struct Store {
    std::string sop_class_uid;
    std::string sop_instance_uid;
    std::string transfer_syntax;
  };
  std::vector<Store> stores;
  bool cancelled = false;  // a C-CANCEL arrived
  bool released = false;  // the worker asked for the release and it was acknowledged
  bool aborted = false;   // the worker aborted the association
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerScript script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }

  // Call once the worker has ended: stops the peer, waits for its thread and returns what
  // it saw.
  const PeerObservation& observation();

 private:
  void serve();

  PeerScript script_;
  PeerObservation observation_;
  int listen_socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens.
int closed_port();

}  // namespace test_support
