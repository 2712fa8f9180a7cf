#include "manager/activation_file.h"

#include <grp.h>
#include <unistd.h>

#include <sstream>

#include "ipcpoke/string16.h"
#include "manager/display_name.h"
#include "manager/registry.h"
#include "manager/section_file.h"
#include "manager/user_database.h"

namespace ipcpoke {
namespace {

constexpr int MAX_GROUPS = 256;

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Splits at spaces; "..." keeps spaces in one word. False for an unclosed quote.
bool splitWords(std::string_view text, std::vector<std::string>* words) {
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words->push_back(word);
  return !quoted;
}

bool resolveUser(const std::string& user, ActivatableService* service, std::string* error) {
  UserEntry found;
  unsigned id = 0;
  bool numeric = allDigits(user);
  if (numeric && !parseNumericId(user, &id)) {
    *error = "'" + user + "' is not a uid";
    return false;
  }
  bool known = numeric ? findUserById(uid_t(id), &found) : findUserByName(user, &found);
  if (!known) {
    if (!numeric) {
      *error = "no such user '" + user + "'";
      return false;
    }
    // A bare uid needs no entry; it then has no groups of its own beyond its gid.
    service->uid = uid_t(id);
    service->gid = gid_t(id);
    return true;
  }
  service->uid = found.uid;
  service->gid = found.gid;
  gid_t groups[MAX_GROUPS];
  int count = MAX_GROUPS;
  if (getgrouplist(found.name.c_str(), found.gid, groups, &count) >= 0) {
    service->groups.assign(groups, groups + count);
  }
  return true;
}

bool resolveGroup(const std::string& name, gid_t* gid, std::string* error) {
  if (allDigits(name)) {
    unsigned id = 0;
    if (!parseNumericId(name, &id)) {
      *error = "'" + name + "' is not a gid";
      return false;
    }
    *gid = gid_t(id);
    return true;
  }
  if (!findGroupByName(name, gid)) {
    *error = "no such group '" + name + "'";
    return false;
  }
  return true;
}

}  // namespace

bool ServiceCatalog::addFile(const std::string& file, std::string_view text, std::string* error) {
  ActivatableService service;
  service.file = file;
  SectionFileReader reader(text);
  size_t namesLine = 0;
  size_t execLine = 0;
  std::string groupName;
  size_t groupLine = 0;
  bool inService = false;
  auto fail = [&](size_t line, const std::string& message) {
    *error = file + ":" + std::to_string(line) + ": " + message;
    return false;
  };
  std::map<std::string, size_t> seen;
  while (reader.next()) {
    size_t lineNumber = reader.lineNumber();
    if (reader.isSection()) {
      if (reader.line() != "[Service]") return fail(lineNumber, "the only section is [Service]");
      if (inService) return fail(lineNumber, "[Service] given twice");
      inService = true;
      continue;
    }
    std::string_view keyText;
    std::string_view valueText;
    if (!reader.keyValue(&keyText, &valueText)) return fail(lineNumber, "expected 'Key = value'");
    if (!inService) return fail(lineNumber, "a key before [Service]");
    std::string key(keyText);
    std::string value(valueText);
    if (seen.count(key)) {
      return fail(lineNumber, "'" + key + "' given again; the first is at line " +
                                  std::to_string(seen[key]));
    }
    seen[key] = lineNumber;
    if (value.empty()) return fail(lineNumber, "'" + key + "' has no value");
    if (key == "Names") {
      namesLine = lineNumber;
      std::istringstream words(value);
      std::string word;
      while (words >> word) {
        String16 name(word.c_str(), word.size());
        if (Registry::validateName(name.view()) != OK) {
          return fail(lineNumber, "'" + word + "' is not a name a service could register");
        }
        auto claimed = byName_.find(name.view());
        if (claimed != byName_.end()) {
          return fail(lineNumber, word + " is already started by " +
                                      services_[claimed->second].file);
        }
        service.names.emplace_back(name.view());
      }
    } else if (key == "Exec") {
      execLine = lineNumber;
      if (!splitWords(value, &service.exec)) return fail(lineNumber, "a quote is not closed");
      if (service.exec.empty() || service.exec[0].empty() || service.exec[0][0] != '/') {
        return fail(lineNumber, "Exec must start with an absolute path");
      }
    } else if (key == "User") {
      service.hasUser = true;
      service.user = value;
      if (!resolveUser(value, &service, error)) return fail(lineNumber, *error);
    } else if (key == "Group") {
      groupName = value;
      groupLine = lineNumber;
    } else if (key == "SystemdUnit") {
      if (value.find_first_of(" \t/") != std::string::npos) {
        return fail(lineNumber, "'" + value + "' is not a unit name");
      }
      service.systemdUnit = value;
    } else {
      return fail(lineNumber,
                  "unknown key '" + key + "' (Names, Exec, User, Group, SystemdUnit are known)");
    }
  }
  size_t lastLine = reader.lineNumber();
  if (!inService) return fail(lastLine, "no [Service] section");
  if (namesLine == 0) return fail(lastLine, "no Names");
  if (execLine == 0 && service.systemdUnit.empty()) {
    return fail(lastLine, "neither Exec nor SystemdUnit");
  }
  if (execLine != 0 && !service.systemdUnit.empty()) {
    return fail(execLine, "Exec and SystemdUnit exclude each other");
  }
  if (groupLine != 0) {
    if (!service.hasUser) return fail(groupLine, "Group needs a User");
    if (!resolveGroup(groupName, &service.gid, error)) return fail(groupLine, *error);
    service.groups = {service.gid};
  }
  if (!service.hasUser) {
    service.uid = geteuid();
    service.gid = getegid();
  }
  size_t index = services_.size();
  for (const std::u16string& name : service.names) byName_[name] = index;
  services_.push_back(std::move(service));
  return true;
}

const ActivatableService* ServiceCatalog::find(std::u16string_view name) const {
  auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : &services_[found->second];
}

}  // namespace ipcpoke
