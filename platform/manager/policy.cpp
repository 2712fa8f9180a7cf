#include "manager/policy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "ipcpoke/decimal.h"
#include "ipcpoke/string16.h"
#include "manager/display_name.h"
#include "manager/registry.h"
#include "manager/section_file.h"
#include "manager/user_database.h"

namespace ipcpoke {
namespace {

constexpr const char* BUILT_IN = "built-in rule";

bool lookUpUser(const std::string& name, unsigned* uid) {
  UserEntry entry;
  if (!findUserByName(name, &entry)) return false;
  *uid = unsigned(entry.uid);
  return true;
}

bool lookUpGroup(const std::string& name, unsigned* gid) {
  gid_t found = 0;
  if (!findGroupByName(name, &found)) return false;
  *gid = unsigned(found);
  return true;
}

// One value word; false with `*error` for anything else.
bool parsePrincipal(std::string_view word, Principal* principal, std::string* error) {
  principal->label = std::string(word);
  if (word == "everyone") {
    principal->kind = Principal::EVERYONE;
    return true;
  }
  if (word == "nobody") {
    principal->kind = Principal::NOBODY;
    return true;
  }
  size_t colon = word.find(':');
  std::string_view type = word.substr(0, colon);
  std::string who = colon == std::string_view::npos ? "" : std::string(word.substr(colon + 1));
  if ((type != "user" && type != "group") || who.empty()) {
    *error = "'" + std::string(word) + "' is not user:NAME, group:NAME, everyone or nobody";
    return false;
  }
  bool user = type == "user";
  principal->kind = user ? Principal::USER : Principal::GROUP;
  if (parseNumericId(who, &principal->id)) return true;
  if (user ? lookUpUser(who, &principal->id) : lookUpGroup(who, &principal->id)) return true;
  *error = std::string(user ? "no such user '" : "no such group '") + who + "'";
  return false;
}

bool parseRule(std::string_view value, PolicyRule* rule, std::string* error) {
  std::istringstream words{std::string(value)};
  std::string word;
  while (words >> word) {
    Principal principal;
    if (!parsePrincipal(word, &principal, error)) return false;
    rule->principals.push_back(std::move(principal));
  }
  if (rule->principals.empty()) {
    *error = "no value: say nobody to allow no one but root";
    return false;
  }
  bool alone = std::any_of(rule->principals.begin(), rule->principals.end(), [](const Principal& p) {
    return p.kind == Principal::NOBODY || p.kind == Principal::EVERYONE;
  });
  if (alone && rule->principals.size() > 1) {
    *error = "everyone and nobody stand alone";
    return false;
  }
  return true;
}

bool matches(const PolicyRule& rule, const PolicySubject& subject) {
  std::vector<gid_t> groups;
  bool groupsRead = false;
  for (const Principal& principal : rule.principals) {
    switch (principal.kind) {
      case Principal::EVERYONE:
        return true;
      case Principal::NOBODY:
        break;
      case Principal::USER:
        if (principal.id == unsigned(subject.uid)) return true;
        break;
      case Principal::GROUP:
        if (principal.id == unsigned(subject.gid)) return true;
        if (!groupsRead && subject.groups) {
          groups = subject.groups();
          groupsRead = true;
        }
        if (std::find(groups.begin(), groups.end(), gid_t(principal.id)) != groups.end()) {
          return true;
        }
        break;
    }
  }
  return false;
}

std::string listText(const PolicyRule& rule) {
  std::string text;
  for (const Principal& principal : rule.principals) {
    if (!text.empty()) text += ' ';
    text += principal.label;
    if ((principal.kind == Principal::USER || principal.kind == Principal::GROUP) &&
        principal.label.find_first_not_of("0123456789", principal.label.find(':') + 1) !=
            std::string::npos) {
      text += "(" + std::to_string(principal.id) + ")";
    }
  }
  return text;
}

std::string builtInText(PolicyAction action, uid_t managerUid) {
  if (action == PolicyAction::LOOKUP) return "everyone";
  if (managerUid == 0) return "user:0";
  return "user:0 user:" + std::to_string(managerUid);
}

}  // namespace

bool Policy::addFile(const std::string& file, std::string_view text, std::string* error) {
  std::map<std::u16string, PolicySection, std::less<>> exact = exact_;
  std::map<std::u16string, PolicySection, std::less<>> prefixes = prefixes_;
  // What this file set in each section, so a key it gives twice is an error, not a silent override.
  std::map<std::pair<bool, std::u16string>, unsigned> given;
  PolicySection* section = nullptr;
  std::pair<bool, std::u16string> sectionKey;
  SectionFileReader reader(text);
  auto fail = [&](const std::string& message) {
    *error = file + ":" + std::to_string(reader.lineNumber()) + ": " + message;
    return false;
  };
  while (reader.next()) {
    size_t lineNumber = reader.lineNumber();
    std::string_view line = reader.line();
    if (reader.isSection()) {
      if (line.back() != ']') return fail("a section header ends with ']'");
      std::string_view title = trimSpace(line.substr(1, line.size() - 2));
      bool isPrefix = !title.empty() && title.back() == '*';
      std::string_view stem = isPrefix ? title.substr(0, title.size() - 1) : title;
      String16 units(stem.data(), stem.size());
      if (stem.find('*') != std::string_view::npos) {
        return fail("'*' may only end a section's name");
      }
      if (!isPrefix && Registry::validateName(units.view()) != OK) {
        return fail("'" + std::string(title) + "' is not a name a service could register");
      }
      if (isPrefix && !stem.empty() && Registry::validateName(units.view()) != OK) {
        return fail("'" + std::string(title) + "' is not a prefix of names");
      }
      sectionKey = {isPrefix, std::u16string(units.view())};
      section = &(isPrefix ? prefixes : exact)[sectionKey.second];
      continue;
    }
    std::string_view key;
    std::string_view value;
    if (!reader.keyValue(&key, &value)) return fail("expected 'key = value' or '[NAME]'");
    if (section == nullptr) return fail("a key before the first [section]");
    bool isRegister = key == "register";
    if (!isRegister && key != "lookup") {
      return fail("unknown key '" + std::string(key) + "' (register and lookup are known)");
    }
    unsigned& seen = given[{sectionKey.first, sectionKey.second + (isRegister ? u"\1r" : u"\1l")}];
    if (seen != 0) {
      return fail("'" + std::string(key) + "' given again; the first is at line " +
                  std::to_string(seen));
    }
    seen = unsigned(lineNumber);
    PolicyRule rule;
    std::string message;
    if (!parseRule(value, &rule, &message)) return fail(message);
    rule.where = file + ":" + std::to_string(lineNumber);
    if (isRegister) {
      section->hasRegister = true;
      section->registerRule = std::move(rule);
    } else {
      section->hasLookup = true;
      section->lookupRule = std::move(rule);
    }
  }
  exact_ = std::move(exact);
  prefixes_ = std::move(prefixes);
  limitsLookups_ = false;
  for (const auto* sections : {&exact_, &prefixes_}) {
    for (const auto& entry : *sections) {
      if (!entry.second.hasLookup) continue;
      const Principal& first = entry.second.lookupRule.principals.front();
      if (first.kind != Principal::EVERYONE) limitsLookups_ = true;
    }
  }
  return true;
}

const PolicySection* Policy::sectionFor(std::u16string_view name, std::string* key) const {
  auto exact = exact_.find(name);
  if (exact != exact_.end()) {
    if (key) *key = "[" + displayName(exact->first) + "]";
    return &exact->second;
  }
  // Prefixes are few: walking them all is cheaper than a map search per possible length.
  const std::pair<const std::u16string, PolicySection>* best = nullptr;
  for (const auto& entry : prefixes_) {
    const std::u16string& prefix = entry.first;
    if (name.substr(0, prefix.size()) == prefix && (!best || prefix.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (best != nullptr) {
    if (key) *key = "[" + displayName(best->first) + "*]";
    return &best->second;
  }
  return nullptr;
}

PolicyDecision Policy::decide(std::u16string_view name, PolicyAction action,
                              const PolicySubject& subject, uid_t managerUid) const {
  PolicyDecision decision;
  if (subject.uid == 0) {
    decision.allowed = true;
    decision.where = "built-in rule (root)";
    return decision;
  }
  const PolicySection* section = sectionFor(name, nullptr);
  bool isRegister = action == PolicyAction::REGISTER;
  if (section != nullptr && (isRegister ? section->hasRegister : section->hasLookup)) {
    const PolicyRule& rule = isRegister ? section->registerRule : section->lookupRule;
    decision.allowed = matches(rule, subject);
    decision.where = rule.where;
    return decision;
  }
  decision.allowed = isRegister ? subject.uid == managerUid : true;
  decision.where = BUILT_IN;
  return decision;
}

std::string Policy::describe(uid_t managerUid) const {
  std::string text = "built-in: register = " + builtInText(PolicyAction::REGISTER, managerUid) +
                     "; lookup = everyone; root may always register and look up\n";
  for (const auto* sections : {&exact_, &prefixes_}) {
    for (const auto& entry : *sections) {
      text += "[" + displayName(entry.first) + (sections == &prefixes_ ? "*" : "") + "]\n";
      const PolicySection& section = entry.second;
      if (section.hasRegister) {
        text += "register = " + listText(section.registerRule) + "  # " +
                section.registerRule.where + "\n";
      }
      if (section.hasLookup) {
        text += "lookup = " + listText(section.lookupRule) + "  # " + section.lookupRule.where +
                "\n";
      }
    }
  }
  return text;
}

std::string Policy::describe(std::u16string_view name, uid_t managerUid) const {
  std::string key;
  const PolicySection* section = sectionFor(name, &key);
  std::string text = displayName(name) + "\n";
  text += "section: " + (section ? key : std::string("none")) + "\n";
  for (PolicyAction action : {PolicyAction::REGISTER, PolicyAction::LOOKUP}) {
    bool isRegister = action == PolicyAction::REGISTER;
    const char* label = isRegister ? "register" : "lookup";
    if (section != nullptr && (isRegister ? section->hasRegister : section->hasLookup)) {
      const PolicyRule& rule = isRegister ? section->registerRule : section->lookupRule;
      text += std::string(label) + ": user:0 " + listText(rule) + "  (" + rule.where + ")\n";
    } else {
      std::string who = builtInText(action, managerUid);
      if (!isRegister) who = "everyone";
      text += std::string(label) + ": " + who + "  (" + BUILT_IN + ")\n";
    }
  }
  return text;
}

}  // namespace ipcpoke
