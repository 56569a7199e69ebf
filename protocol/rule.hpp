// The rule model: one user rule with its watch, triggers, schedule, time
// window, condition tree and action list, as plain records with their JSON
// shape. What the fields mean is the engine's business; these records only
// hold, copy, write and read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/json/json.hpp"

namespace quarrin::protocol {

// ------------------------------------------------------------ named values

// File events that wake a rule. Names this version does not know read as
// `Unknown`, so settings written by a newer version still load.
enum class TriggerKind { Created, Modified, Deleted, Renamed, Unknown };
// The type_identity argument carries the type without a value, so this overload can be picked at
// compile time for an enum or record nobody has built yet. Argument-dependent lookup finds it
// through the template argument, which is why each describe sits in the namespace of its own type.
constexpr auto describe(std::type_identity<TriggerKind>) {
    // The call passes strings but no enumerators, so they pair up by position: Deleted has value 2
    // and takes the third string. Inserting or reordering in one list without the other would
    // shift the JSON names. Unknown stays last in both lists, as in the other catch-all enums
    // here.
    return json::enumeration<TriggerKind>({"Created", "Modified", "Deleted", "Renamed", "Unknown"},
                                          json::CatchAll::Yes);
}

enum class SystemTrigger { OnLogin, OnAppLaunch, OnScreenshot, OnNetworkChange, OnDriveInsert, OnClipboard, Unknown };
constexpr auto describe(std::type_identity<SystemTrigger>) {
    // Seven strings for seven enumerators, in the same order; OnClipboard is value 5 and the sixth
    // string. A new trigger goes before Unknown in both places.
    return json::enumeration<SystemTrigger>(
        {"OnLogin", "OnAppLaunch", "OnScreenshot", "OnNetworkChange", "OnDriveInsert", "OnClipboard", "Unknown"},
        json::CatchAll::Yes);
}

enum class TextTarget { Name, Contents };
constexpr auto describe(std::type_identity<TextTarget>) {
    // No catch-all and no Unknown enumerator: a name other than these two has no value to stand
    // for it, so it cannot pass for one of them. The same holds for TextOp, DateOp and DateBound.
    return json::enumeration<TextTarget>({"Name", "Contents"});
}

enum class TextOp { Is, StartsWith, EndsWith, Contains, Matches };
constexpr auto describe(std::type_identity<TextOp>) {
    // The enum has no Unknown because an operator replaced by another would change which files a
    // rule selects.
    return json::enumeration<TextOp>({"Is", "StartsWith", "EndsWith", "Contains", "Matches"});
}

enum class DateOp { OlderThan, WithinLast };
constexpr auto describe(std::type_identity<DateOp>) {
    return json::enumeration<DateOp>({"OlderThan", "WithinLast"});
}

enum class DateBound { After, Before, On };
constexpr auto describe(std::type_identity<DateBound>) {
    return json::enumeration<DateBound>({"After", "Before", "On"});
}

// What placing or linking does when the target exists. No catch-all: a
// policy this version does not know must not silently become another one.
enum class ConflictPolicy { Overwrite, Rename, Skip };
constexpr auto describe(std::type_identity<ConflictPolicy>) {
    // These names are lower case in JSON, unlike the other enums here, whose strings repeat the
    // enumerator spelling. The strings are the stored form, so an enumerator can be renamed freely
    // but a string cannot.
    return json::enumeration<ConflictPolicy>({"overwrite", "rename", "skip"});
}

enum class ClipboardContent { Auto, Path, PathText, Contents, Image, Unknown };
constexpr auto describe(std::type_identity<ClipboardContent>) {
    // Auto is value 0 and also the initial value in action::CopyToClipboard. An unfamiliar name
    // becomes Unknown, not Auto, so the two cases stay distinguishable after loading.
    return json::enumeration<ClipboardContent>({"Auto", "Path", "PathText", "Contents", "Image", "Unknown"},
                                               json::CatchAll::Yes);
}

// The trigger list of a rule that names none.
inline std::vector<TriggerKind> default_triggers() {
    // Returns a fresh vector for each Rule that uses it as its initializer, so changing one rule's
    // list leaves the others alone. Deleted and Renamed take part only when a rule lists them.
    return {TriggerKind::Created, TriggerKind::Modified};
}

// ------------------------------------------------------ watch, time window

struct WatchSpec {
    std::vector<std::string> folders;
    bool recursive = false;
    // Vectors compare element by element, so the same folders in another order make the two specs
    // unequal. Paths compare as plain text, with no normalising of case or separators.
    bool operator==(const WatchSpec&) const = default;
};
constexpr auto describe(std::type_identity<WatchSpec>) {
    // Each key is a string literal tied to a member pointer, so renaming the C++ member leaves the
    // JSON untouched, while changing the literal alters the stored shape.
    return json::record<WatchSpec>("WatchSpec", json::required("folders", &WatchSpec::folders),
                                   json::defaulted("recursive", &WatchSpec::recursive));
}

// Minutes after midnight and day numbers; nothing relates them to each
// other here, the engine decides what a window means.
struct TimeWindow {
    // 22:30 is stored as 22 * 60 + 30 = 1350. The type holds values up to 65535, and nothing here
    // limits them to the 1439 of 23:59 or asks that the start come before the end.
    std::uint16_t start_min = 0;
    std::uint16_t end_min = 0;
    // An absent key leaves this empty, the same state as an explicit empty list, so a reader of
    // the record cannot tell the two apart.
    std::vector<std::uint8_t> days;
    bool operator==(const TimeWindow&) const = default;
};
constexpr auto describe(std::type_identity<TimeWindow>) {
    return json::record<TimeWindow>("TimeWindow", json::required("start_min", &TimeWindow::start_min),
                                    json::required("end_min", &TimeWindow::end_min),
                                    json::defaulted("days", &TimeWindow::days));
}

// ---------------------------------------------------------- condition tree

struct ConditionNode;

namespace condition {

// Has no data, so two of them are always equal. As the first alternative of ConditionNode it is
// also what a default-constructed node holds.
struct Always {
    bool operator==(const Always&) const = default;
};
constexpr auto describe(std::type_identity<Always>) {
    return json::unit<Always>("Always");
}

struct All {
    // ConditionNode is only declared at this point. std::vector accepts an incomplete element type
    // as long as the type is complete before the vector's members are used, which lets the tree
    // refer to itself.
    std::vector<ConditionNode> nodes;
    bool operator==(const All&) const = default;
};
constexpr auto describe(std::type_identity<All>) {
    // The key is required, so a node with an empty list has to say so; a forgotten list is not
    // taken for an empty one.
    return json::record<All>("All", json::required("nodes", &All::nodes));
}

// Same shape as All but a separate type, which gives it its own variant alternative and its own
// JSON name. An All and an Any with identical children therefore compare unequal once wrapped in
// ConditionNode.
struct Any {
    std::vector<ConditionNode> nodes;
    bool operator==(const Any&) const = default;
};
constexpr auto describe(std::type_identity<Any>) {
    return json::record<Any>("Any", json::required("nodes", &Any::nodes));
}

struct Not {
    // Exactly one child, held through a box: ConditionNode is incomplete here, and a node that
    // contained another node by value would have no finite size.
    json::Box<ConditionNode> node;
    bool operator==(const Not&) const = default;
};
constexpr auto describe(std::type_identity<Not>) {
    return json::record<Not>("Not", json::required("node", &Not::node));
}

struct Text {
    TextTarget target = TextTarget::Name;
    TextOp op = TextOp::Is;
    // Kept as given whatever the operator is; for Matches, the text is not checked as a pattern
    // when the record is read.
    std::string value;
    bool case_sensitive = false;
    bool negate = false;
    // No value and an empty string are different states and compare unequal, so test for presence
    // before using the text.
    std::optional<std::string> capture_as;
    bool operator==(const Text&) const = default;
};
constexpr auto describe(std::type_identity<Text>) {
    // A text condition must spell out target, op and value. The remaining three may be left out,
    // which gives a case-insensitive, non-negated test without a capture name.
    return json::record<Text>(
        "Text", json::required("target", &Text::target), json::required("op", &Text::op),
        json::required("value", &Text::value), json::defaulted("case_sensitive", &Text::case_sensitive),
        json::defaulted("negate", &Text::negate), json::defaulted("capture_as", &Text::capture_as));
}

struct FileType {
    // Entries are stored exactly as read, so "JPG" and "jpg" are different values for the
    // comparison below, and so are two lists in different order.
    std::vector<std::string> any_of;
    bool negate = false;
    bool operator==(const FileType&) const = default;
};
constexpr auto describe(std::type_identity<FileType>) {
    return json::record<FileType>("FileType", json::required("any_of", &FileType::any_of),
                                  json::defaulted("negate", &FileType::negate));
}

struct Size {
    // An absent bound is not a bound of zero: an empty optional and one holding 0 compare unequal.
    // The two limits are independent, and a minimum above the maximum can be stored.
    std::optional<std::uint64_t> min_bytes;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const Size&) const = default;
};
constexpr auto describe(std::type_identity<Size>) {
    return json::record<Size>("Size", json::optional("min_bytes", &Size::min_bytes),
                              json::optional("max_bytes", &Size::max_bytes));
}

struct Age {
    DateOp op = DateOp::OlderThan;
    // Whole seconds, so seven days are 7 * 86400 = 604800. The type is unsigned and cannot express
    // a negative age.
    std::uint64_t seconds = 0;
    bool operator==(const Age&) const = default;
};
constexpr auto describe(std::type_identity<Age>) {
    return json::record<Age>("Age", json::required("op", &Age::op), json::required("seconds", &Age::seconds));
}

struct Date {
    DateBound op = DateBound::After;
    // Held as text and not parsed here, so a malformed date still loads and equality is textual:
    // "2024-01-05" and "2024-1-5" differ.
    std::string date;
    bool operator==(const Date&) const = default;
};
constexpr auto describe(std::type_identity<Date>) {
    return json::record<Date>("Date", json::required("op", &Date::op), json::required("date", &Date::date));
}

struct Duplicate {
    std::string folder;
    bool operator==(const Duplicate&) const = default;
};
constexpr auto describe(std::type_identity<Duplicate>) {
    return json::record<Duplicate>("Duplicate", json::required("folder", &Duplicate::folder));
}

struct Kind {
    bool is_dir = false;
    bool operator==(const Kind&) const = default;
};
constexpr auto describe(std::type_identity<Kind>) {
    // Required although the member has an initial value: that value serves code that builds a
    // Kind, while JSON has to state which of the two is meant.
    return json::record<Kind>("Kind", json::required("is_dir", &Kind::is_dir));
}

struct Dimensions {
    // Four independent limits, each of which may be absent. Only a present value is a limit, so
    // read them through has_value and not through a fallback of 0.
    std::optional<std::uint32_t> min_w;
    std::optional<std::uint32_t> max_w;
    std::optional<std::uint32_t> min_h;
    std::optional<std::uint32_t> max_h;
    bool operator==(const Dimensions&) const = default;
};
constexpr auto describe(std::type_identity<Dimensions>) {
    return json::record<Dimensions>(
        "Dimensions", json::optional("min_w", &Dimensions::min_w), json::optional("max_w", &Dimensions::max_w),
        json::optional("min_h", &Dimensions::min_h), json::optional("max_h", &Dimensions::max_h));
}

struct Gps {
    bool present = false;
    bool operator==(const Gps&) const = default;
};
constexpr auto describe(std::type_identity<Gps>) {
    // Present has to be written out, because both true and false are meaningful tests and a silent
    // default would pick one of them.
    return json::record<Gps>("Gps", json::required("present", &Gps::present));
}

struct InUse {
    bool negate = false;
    bool operator==(const InUse&) const = default;
};
constexpr auto describe(std::type_identity<InUse>) {
    // The single field may be left out, so a node that gives nothing but its kind is complete and
    // reads as not negated.
    return json::record<InUse>("InUse", json::defaulted("negate", &InUse::negate));
}

// A condition kind this version does not know; keeps nothing of what it was
// read from.
struct Unknown {
    // With no members to compare, two Unknowns are equal even if they were read from different
    // kinds. Equal rules are therefore no proof that their source JSON was the same.
    bool operator==(const Unknown&) const = default;
};
// The action namespace has an Unknown of its own. The namespace of the type argument decides which
// describe is found, so the two do not clash.
constexpr auto describe(std::type_identity<Unknown>) {
    return json::unit<Unknown>("Unknown");
}

}  // namespace condition

// A struct derived from the variant, not an alias, because only a class can be declared ahead and
// then named inside All, Any and Not. Always comes first so that a default node holds it; moving
// another alternative to the front would change what an empty Rule contains.
struct ConditionNode
    : std::variant<condition::Always, condition::All, condition::Any, condition::Not, condition::Text,
                   condition::FileType, condition::Size, condition::Age, condition::Date, condition::Duplicate,
                   condition::Kind, condition::Dimensions, condition::Gps, condition::InUse, condition::Unknown> {
    using variant::variant;
    // Compares the variant base: first which alternative is held, then its value. For All and Any
    // this goes on into the children, so whole subtrees are compared, in order.
    bool operator==(const ConditionNode&) const = default;
};
constexpr auto describe(std::type_identity<ConditionNode>) {
    // No names are passed for the alternatives, so they have to come from each alternative's own
    // describe. A new condition kind needs that overload as well as its entry in the variant list;
    // Unknown takes kinds that match none.
    return json::internally_tagged<ConditionNode>("ConditionNode", json::CatchAll::Yes);
}

// ------------------------------------------------------------- action list

namespace action {

struct Place {
    // Folder and name are independently optional, so a Place may carry one, both or neither; the
    // record does not reject the last case.
    std::optional<std::string> folder;
    std::optional<std::string> name;
    bool keep_original = false;
    std::vector<std::string> with_companions;
    // The initializer matters: Overwrite is the zero value of ConflictPolicy, so without it
    // Place{} would start out overwriting.
    ConflictPolicy conflict = ConflictPolicy::Rename;
    bool operator==(const Place&) const = default;
};
constexpr auto describe(std::type_identity<Place>) {
    return json::record<Place>("Place", json::optional("folder", &Place::folder), json::optional("name", &Place::name),
                               json::defaulted("keep_original", &Place::keep_original),
                               json::defaulted("with_companions", &Place::with_companions),
                               json::defaulted("conflict", &Place::conflict));
}

struct Delete {
    bool operator==(const Delete&) const = default;
};
constexpr auto describe(std::type_identity<Delete>) {
    return json::unit<Delete>("Delete");
}

struct MakeDir {
    std::string path;
    bool operator==(const MakeDir&) const = default;
};
constexpr auto describe(std::type_identity<MakeDir>) {
    return json::record<MakeDir>("MakeDir", json::required("path", &MakeDir::path));
}

struct Extract {
    // Absent means that no destination was given, which is different from an empty path.
    std::optional<std::string> to;
    bool operator==(const Extract&) const = default;
};
constexpr auto describe(std::type_identity<Extract>) {
    return json::record<Extract>("Extract", json::optional("to", &Extract::to));
}

struct Convert {
    std::string to_format;
    bool operator==(const Convert&) const = default;
};
constexpr auto describe(std::type_identity<Convert>) {
    return json::record<Convert>("Convert", json::required("to_format", &Convert::to_format));
}

struct RunScript {
    std::string program;
    // Arguments are separate elements and not one command line, so "a b" stays a single argument
    // and needs no quoting in the JSON.
    std::vector<std::string> args;
    bool capture_output = false;
    bool operator==(const RunScript&) const = default;
};
constexpr auto describe(std::type_identity<RunScript>) {
    return json::record<RunScript>("RunScript", json::required("program", &RunScript::program),
                                   json::defaulted("args", &RunScript::args),
                                   json::defaulted("capture_output", &RunScript::capture_output));
}

struct RemoveEmptyDirs {
    std::string path;
    bool operator==(const RemoveEmptyDirs&) const = default;
};
constexpr auto describe(std::type_identity<RemoveEmptyDirs>) {
    return json::record<RemoveEmptyDirs>("RemoveEmptyDirs", json::required("path", &RemoveEmptyDirs::path));
}

struct Tag {
    std::vector<std::string> tags;
    bool operator==(const Tag&) const = default;
};
constexpr auto describe(std::type_identity<Tag>) {
    return json::record<Tag>("Tag", json::required("tags", &Tag::tags));
}

struct CopyToClipboard {
    ClipboardContent content = ClipboardContent::Auto;
    bool operator==(const CopyToClipboard&) const = default;
};
constexpr auto describe(std::type_identity<CopyToClipboard>) {
    // Content may be left out and is then Auto. A content name that is not known reads as Unknown
    // and leaves the action itself intact.
    return json::record<CopyToClipboard>("CopyToClipboard", json::defaulted("content", &CopyToClipboard::content));
}

struct Notify {
    std::string title;
    std::string body;
    bool operator==(const Notify&) const = default;
};
constexpr auto describe(std::type_identity<Notify>) {
    // Both texts are required, but either may be empty; an empty body has to be written as an
    // empty string.
    return json::record<Notify>("Notify", json::required("title", &Notify::title),
                                json::required("body", &Notify::body));
}

struct Link {
    std::optional<std::string> folder;
    std::optional<std::string> name;
    bool symbolic = false;
    // Starts at Rename for the same reason as in Place, since a zero-initialised policy would be
    // Overwrite.
    ConflictPolicy conflict = ConflictPolicy::Rename;
    bool operator==(const Link&) const = default;
};
constexpr auto describe(std::type_identity<Link>) {
    return json::record<Link>("Link", json::optional("folder", &Link::folder), json::optional("name", &Link::name),
                              json::defaulted("symbolic", &Link::symbolic),
                              json::defaulted("conflict", &Link::conflict));
}

// An action kind this version does not know; keeps nothing of what it was
// read from.
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
constexpr auto describe(std::type_identity<Unknown>) {
    return json::unit<Unknown>("Unknown");
}

}  // namespace action

// Place is the first alternative, so a default-constructed ActionSpec is a Place with no folder
// and no name, not an empty action. Assign the intended action before adding the entry to a rule.
// Actions do not nest, so no forward declaration or box is needed.
struct ActionSpec : std::variant<action::Place, action::Delete, action::MakeDir, action::Extract, action::Convert,
                                 action::RunScript, action::RemoveEmptyDirs, action::Tag, action::CopyToClipboard,
                                 action::Notify, action::Link, action::Unknown> {
    using variant::variant;
    bool operator==(const ActionSpec&) const = default;
};
constexpr auto describe(std::type_identity<ActionSpec>) {
    return json::internally_tagged<ActionSpec>("ActionSpec", json::CatchAll::Yes);
}

// -------------------------------------------------------------------- rule

struct Rule {
    std::string id;
    std::string name;
    // Rules built in code start disabled, and JSON has to state the value, so a rule is never
    // enabled by omission.
    bool enabled = false;
    std::optional<std::string> group;
    WatchSpec watch;
    // A new Rule already holds Created and Modified. Code that appends Deleted to it ends up with
    // three triggers; assign the whole list to replace them. An explicit empty list in JSON is a
    // given value and differs from a missing key.
    std::vector<TriggerKind> triggers = default_triggers();
    std::optional<std::uint64_t> schedule_secs;
    // "%H:%M" for the scheduler; any text is kept here.
    std::optional<std::string> schedule_at;
    std::vector<SystemTrigger> system_triggers;
    // No value means the rule has no window, which is not the same as a window whose numbers are
    // all zero.
    std::optional<TimeWindow> active_window;
    ConditionNode condition;
    // The vector keeps the order of the JSON array, and equality depends on it: the same actions
    // in another order make a different rule.
    std::vector<ActionSpec> actions;
    bool continue_matching = false;
    bool shadow = false;
    // Covers every field, the identifier, name and enabled flag included, so renaming a rule makes
    // it unequal. Times compare as text: "9:00" and "09:00" differ.
    bool operator==(const Rule&) const = default;
};
constexpr auto describe(std::type_identity<Rule>) {
    // The smallest rule gives id, name, enabled, watch, condition and actions; the other eight
    // keys may be missing. A field added later should be defaulted too, or rules already saved
    // without it would no longer load.
    return json::record<Rule>(
        "Rule", json::required("id", &Rule::id), json::required("name", &Rule::name),
        json::required("enabled", &Rule::enabled), json::defaulted("group", &Rule::group),
        json::required("watch", &Rule::watch), json::defaulted("triggers", &Rule::triggers),
        json::defaulted("schedule_secs", &Rule::schedule_secs), json::defaulted("schedule_at", &Rule::schedule_at),
        json::defaulted("system_triggers", &Rule::system_triggers),
        json::defaulted("active_window", &Rule::active_window), json::required("condition", &Rule::condition),
        json::required("actions", &Rule::actions), json::defaulted("continue_matching", &Rule::continue_matching),
        json::defaulted("shadow", &Rule::shadow));
}

}  // namespace quarrin::protocol
