// The Manager's policy and activation: loading and reloading the files, the POLICY, RELOAD and
// LIST_ACTIVATABLE requests, and what the Activator reports. The decisions themselves are the
// Policy's and the starts the Activator's; this file ties them to the manager's connections.
#include <unistd.h>

#include "ipcpoke/string16.h"
#include "manager/manager.h"
#include "manager/payload_codec.h"
#include "wire/list_page.h"

namespace ipcpoke {
namespace {

// A reply text over this is cut, so it fits a reply frame.
constexpr size_t MAX_REPLY_TEXT_UNITS = (MAX_LIST_REPLY - 64) / 2;

// Builds a whole reply frame: `status` travels in the header's arg, and `text`, converted to
// UTF-16, is the payload. The limit is therefore counted in 16-bit units, not in the bytes of
// `text`.
std::vector<uint8_t> textReply(uint8_t kind, status_t status, const std::string& text) {
  std::u16string units(String16(text.data(), text.size()).view());
  if (units.size() > MAX_REPLY_TEXT_UNITS) {
    // The marker is 13 units, so a cut text ends 3 units under the limit; removing fewer than 13
    // units here would push it over.
    units.resize(MAX_REPLY_TEXT_UNITS - 16);
    for (char c : std::string("\n(cut short)\n")) units.push_back(char16_t(c));
  }
  // Room for the header comes first and is filled in last, because the payload length is known
  // only after the string is appended.
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  appendString16(&bytes, units);
  FrameHeader header;
  header.kind = kind;
  header.arg = uint32_t(status);
  header.length = uint32_t(bytes.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

}  // namespace

// The loader is kept even when this first load fails, so a later reload can still succeed with it.
// On failure `config_` stays the default ManagerConfig it was constructed with.
bool Manager::configure(ConfigLoader loader, const ActivationSettings& settings,
                        std::string* errors) {
  configLoader_ = std::move(loader);
  activator_ = std::make_unique<Activator>(
      settings, [this](const ActivationReport& report) { reportActivation(report); }, *clock_);
  auto config = std::make_shared<ManagerConfig>();
  if (!configLoader_(config.get(), errors)) return false;
  config_ = std::move(config);
  return true;
}

// With `asking` null the event keeps uid and pid 0. The files are read into a fresh object, so a
// load that fails halfway leaves nothing of itself in `config_`.
status_t Manager::reload(const Connection* asking, std::string* errors) {
  ManagerEvent event;
  event.kind = ManagerEventKind::POLICY_RELOADED;
  if (asking != nullptr) {
    PolicySubject subject = subjectOf(*asking);
    event.uid = subject.uid;
    event.pid = pidOf(*asking);
  }
  auto config = std::make_shared<ManagerConfig>();
  if (!configLoader_ || !configLoader_(config.get(), errors)) {
    if (!configLoader_) *errors = "no configuration to read\n";
    event.status = BAD_VALUE;
    // The event borrows this text through a `const char*`, so the string must live until emit()
    // returns.
    std::string reason = "kept the previous policy and activation files:\n" + *errors;
    event.reason = reason.c_str();
    emit(event);
    return BAD_VALUE;
  }
  // The swap has to precede the walk below: decide() reads `config_`, and the names held are to be
  // judged by the new policy.
  config_ = std::move(config);
  std::string summary = std::to_string(config_->policyFiles) + " policy files, " +
                        std::to_string(config_->serviceFiles) + " activation files";
  event.reason = summary.c_str();
  emit(event);
  // Registrations the new policy would refuse stay until their connection ends, and say so.
  std::vector<std::pair<std::u16string, ConnectionId>> held;
  // Names and ids are copied out first, so the walk of the registry is over before any event is
  // emitted.
  registry_.visitAfter(u"", true, [&](const std::u16string& name, const Registration& entry) {
    held.emplace_back(name, entry.connection);
    return true;
  });
  for (const auto& [name, id] : held) {
    Connection* owner = findConnection(id);
    if (owner == nullptr) continue;
    PolicyDecision decision = decide(*owner, name, PolicyAction::REGISTER);
    if (decision.allowed) continue;
    ManagerEvent kept = eventAbout(LogOnlyEvent::NAME_NOW_REFUSED, *owner);
    kept.name = name;
    std::string reason = "refused by " + decision.where + "; it stays registered until its "
                         "connection ends";
    kept.reason = reason.c_str();
    emit(kept);
  }
  return OK;
}

PolicyDecision Manager::decide(const Connection& connection, std::u16string_view name,
                               PolicyAction action) const {
  return config_->policy.decide(name, action, subjectOf(connection), ownUid_);
}

// A policy that does not limit lookups is answered without building a PolicySubject, which matters
// to handleListActivatable(), as it asks for each name.
bool Manager::mayLookUp(const Connection& connection, std::u16string_view name) const {
  if (!config_->policy.limitsLookups()) return true;
  return decide(connection, name, PolicyAction::LOOKUP).allowed;
}

bool Manager::handleReload(Connection* connection) {
  uid_t uid = subjectOf(*connection).uid;
  if (uid != ownUid_ && uid != 0) {
    return queueFrame(connection,
                      textReply(FRAME_RELOAD_REPLY, PERMISSION_DENIED,
                                "only root and the manager's own uid may reload it\n"),
                      UniqueFd());
  }
  std::string errors;
  status_t status = reload(connection, &errors);
  // The reload is reported to monitors, and one that cannot take the event is dropped. The asking
  // peer may be such a monitor, so nothing may be queued for it before this check.
  if (isDead(*connection)) return false;
  return queueFrame(connection, textReply(FRAME_RELOAD_REPLY, status, errors), UniqueFd());
}

// A null name asks for the whole policy; a valid one asks for its own rules, plus the activation
// file that provides it, if there is one.
bool Manager::handlePolicy(Connection* connection, const std::u16string& name, bool isNull) {
  if (!isNull && Registry::validateName(name) != OK) {
    return queueFrame(connection, textReply(FRAME_POLICY_REPLY, BAD_VALUE, ""), UniqueFd());
  }
  std::string text = isNull ? config_->policy.describe(ownUid_)
                            : config_->policy.describe(name, ownUid_);
  if (!isNull) {
    if (const ActivatableService* service = config_->services.find(name)) {
      text += "activation: " + service->file + "\n";
    }
  }
  return queueFrame(connection, textReply(FRAME_POLICY_REPLY, OK, text), UniqueFd());
}

// Names the peer may not look up are skipped before they take room or set `more`, so `more` means
// a visible name did not fit. With a, b and c, b hidden and room for one name, the first page is a
// with `more` set. Asking again after a starts past it, skips b and sends c with `more` false.
bool Manager::handleListActivatable(Connection* connection, const std::u16string& after,
                                    bool fromStart) {
  ListPageWriter page;
  bool more = false;
  const auto& names = config_->services.names();
  auto it = fromStart ? names.begin() : names.upper_bound(after);
  for (; it != names.end(); ++it) {
    if (!mayLookUp(*connection, it->first)) continue;
    if (!page.addName(it->first)) {
      more = true;
      break;
    }
  }
  return queueFrame(connection, std::move(page).finish(FRAME_LIST_ACTIVATABLE_REPLY, more),
                    UniqueFd());
}

// The event borrows its name from `report` and its reason from the local string, so both must
// outlive emit(). The reason reads "file: reason", or just the file when the report gives none.
void Manager::reportActivation(const ActivationReport& report) {
  ManagerEvent event;
  event.uid = report.uid;
  event.pid = report.pid;
  event.name = report.name;
  event.status = report.status;
  std::string reason = report.file;
  if (!report.reason.empty()) reason += ": " + report.reason;
  event.reason = reason.c_str();
  switch (report.kind) {
    case ActivationReport::STARTED:
      event.kind = ManagerEventKind::ACTIVATION_STARTED;
      break;
    case ActivationReport::SUCCEEDED:
      event.kind = ManagerEventKind::ACTIVATION_SUCCEEDED;
      break;
    case ActivationReport::FAILED:
      event.kind = ManagerEventKind::ACTIVATION_FAILED;
      break;
    case ActivationReport::EXITED:
      // This kind is numbered past the EVENT codes, so it reaches the EventSink but no monitor.
      event.kind = LogOnlyEvent::SERVICE_EXITED;
      break;
  }
  emit(event);
  // The failure is reported before the held lookups are answered. The event carries the single
  // `report.name`, while the answers go to lookups held for any of `report.names`.
  if (report.kind == ActivationReport::FAILED) failHeldLookups(report.names, report.status);
}

}  // namespace ipcpoke
