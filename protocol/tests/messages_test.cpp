// Requests, responses and events: their written form, every variant read
// back on each input path, and the exact messages a bad line gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages.hpp"

namespace {

using namespace quarrin;
using namespace quarrin::protocol;

// ------------------------------------------------------------- fixtures

Rule sample_rule() {
    Rule r;
    r.id = "r-1";
    // The quotes inside the name make each text that embeds this rule depend on escaping.
    r.name = "Sort \"PDFs\"";
    r.enabled = true;
    r.group = "Paper";
    r.watch.folders = {"/home/u/Downloads"};
    r.watch.recursive = true;
    r.schedule_secs = 3600;
    condition::Text t;
    t.target = TextTarget::Name;
    t.op = TextOp::EndsWith;
    t.value = ".pdf";
    t.capture_as = "stem";
    r.condition = t;
    action::Place p;
    p.folder = "/home/u/Documents";
    r.actions = {p};
    r.shadow = true;
    return r;
}

PlanStep sample_step() {
    PlanStep s;
    s.file = "/home/u/Downloads/a.pdf";
    s.action = "Move";
    // The arrow is outside ASCII, so the step also checks that multi-byte text survives the trip.
    s.description = "move → /home/u/Documents/a.pdf";
    s.from = "/home/u/Downloads/a.pdf";
    s.to = "/home/u/Documents/a.pdf";
    s.skipped = false;
    return s;
}

HistoryEntry sample_entry() {
    HistoryEntry h;
    h.run_id = "run-1";
    h.batch_id = "batch-1";
    h.rule_id = "r-1";
    h.rule_name = "Sort PDFs";
    h.file = "/home/u/Downloads/a.pdf";
    // A time before the epoch shows that the field is read as a signed number.
    h.at_unix = -7;
    h.status = RunStatus::Error;
    h.error = "disk full";
    h.simulated = true;
    h.tags = {"paper"};
    ActionRecord rec;
    rec.action = "Move";
    rec.from = "/home/u/Downloads/a.pdf";
    rec.to = "/home/u/Documents/a.pdf";
    // The two paths run the opposite way to rec.from and rec.to, since undoing the move takes the
    // file back from Documents to Downloads.
    rec.undo = undo::Move{"/home/u/Documents/a.pdf", "/home/u/Downloads/a.pdf"};
    h.records = {rec};
    return h;
}

// One value of every request variant, in declaration order.
std::vector<Request> all_requests() {
    TrashConfig config;
    config.max_age_days = 30;
    config.max_bytes = 1u << 30;
    // The order has to follow the declaration of the variant, because expect_one_of_each compares
    // each entry's index with its place in this list. Several values sit at the edge of their
    // type, such as the largest u32 for GetHistory and the smallest i64 for UndoSince and
    // CountUndoable, so a narrower type on any path would show up as a difference. Flags are set
    // to true where a false could not be told from a default.
    return {
        request::Ping{},
        request::Status{},
        request::ListRules{},
        request::GetRule{"r-1"},
        request::CreateRule{sample_rule()},
        request::InstallGalleryRule{"gallery-pdf", sample_rule()},
        request::GalleryInstalled{},
        request::UpdateRule{sample_rule()},
        request::DeleteRule{"r-2"},
        request::SetRuleEnabled{"r-3", true},
        request::ReorderRules{{"b", "a", "c"}},
        request::DryRun{"r-4"},
        request::CheckMatches{sample_rule(), {"/a b/c.pdf", "\t\"odd\""}},
        request::TraceRule{sample_rule(), "/tmp/sample.pdf"},
        request::RunRuleNow{"r-5", true},
        request::CancelRun{"3f0c6a7e-1d2b-4c3d-9e8f-0a1b2c3d4e5f"},
        request::HoldRule{"r-6", true},
        request::GetHistory{std::numeric_limits<std::uint32_t>::max()},
        request::GetStats{},
        request::ListTaggedFiles{},
        request::Undo{"run-1"},
        request::UndoBatch{"batch-1"},
        request::UndoSince{std::numeric_limits<std::int64_t>::min()},
        request::SetPaused{true},
        request::EmptyTrash{},
        request::AnalyzePatterns{},
        request::TrashStats{},
        request::TrashList{},
        request::GetTrashConfig{},
        request::SetTrashConfig{config},
        request::BackupData{"before update é/ü"},
        request::GetIgnoreGlobs{},
        request::SetIgnoreGlobs{{"*.part", ".~lock.*"}},
        request::Subscribe{},
        request::Shutdown{},
        request::CountUndoable{std::numeric_limits<std::int64_t>::min()},
    };
}

std::vector<Response> all_responses() {
    DaemonStatus status;
    status.version = "0.7.3";
    status.uptime_secs = 86400;
    status.watchers_active = 3;
    status.rules_total = 5;
    status.rules_enabled = 4;
    status.paused = true;

    Plan plan;
    plan.steps = {sample_step()};
    plan.capped = true;

    MatchCheck check;
    check.path = "/home/u/Downloads/a.pdf";
    check.matched = true;
    check.ignored = false;
    check.exists = true;
    check.steps = {sample_step()};

    Stats stats;
    stats.total_runs = 12;
    // 1ull << 40 is 1099511627776, which does not fit in 32 bits, so a truncated count would not
    // compare equal.
    stats.total_bytes = 1ull << 40;
    stats.undone = 1;
    stats.errors = 2;
    stats.simulated = 3;
    stats.total_batches = 4;

    Suggestion suggestion;
    suggestion.signature = "L:Scan|S:_|D|";
    // The backslashes in the pattern must be doubled in the JSON text and come back single.
    suggestion.regex = R"(^Scan_(\d+)\.png$)";
    suggestion.dest = "/home/u/Pictures/Scans";
    suggestion.rule = sample_rule();
    suggestion.support = 4;
    suggestion.miss_count = 0;
    suggestion.samples = {"Scan_001.png", "Scan_002.png"};
    // 0.75 has an exact binary form, so the comparison after reading does not hang on rounding.
    suggestion.confidence = 0.75f;

    TaggedFile tagged;
    tagged.path = "/home/u/a.pdf";
    tagged.tags = {"paper", "2024"};

    TrashStats trash_stats;
    trash_stats.items = 2;
    trash_stats.bytes = 2048;
    trash_stats.path = "/home/u/.local/share/quarrin/trash";

    TrashItem item;
    item.name = "a.pdf";
    item.bytes = 1024;
    item.at_unix = 1700000000;

    TrashConfig config;
    config.max_age_days = 7;
    config.max_bytes = 0;

    // The entries follow the declaration order, as for the requests. Rules carries a filled rule
    // next to a default one, so that members at their defaults make the round trip too. Undone and
    // Count hold the largest u32 and u64, and the Error text mixes a quote, a backslash, a line
    // break and non-ASCII letters, which the compact form has to keep on one line.
    return {
        response::Pong{},
        response::Status{status},
        response::Rules{{sample_rule(), protocol::Rule{}}},
        response::Rule{sample_rule()},
        response::Plan{plan},
        response::MatchChecks{{check}},
        response::RunStarted{"3f0c6a7e-1d2b-4c3d-9e8f-0a1b2c3d4e5f"},
        response::History{{sample_entry()}},
        response::Stats{stats},
        response::Suggestions{{suggestion}},
        response::TaggedFiles{{tagged}},
        response::GalleryInstalled{{"gallery-pdf", "gallery-scans"}},
        response::IgnoreGlobs{{"*.part"}},
        response::TrashStats{trash_stats},
        response::TrashList{{item}},
        response::TrashConfig{config},
        response::Ok{},
        response::Undone{std::numeric_limits<std::uint32_t>::max()},
        response::Error{"quote \" backslash \\ line\nend ünï"},
        response::Count{std::numeric_limits<std::uint64_t>::max()},
    };
}

std::vector<Event> all_events() {
    // RunProgress carries 2^53 + 1, or 9007199254740993, the first whole number a double cannot
    // hold. If the count passed through a double it would come back as 9007199254740992 and the
    // comparison would fail.
    return {
        event::Acted{"Sort PDFs", "/home/u/a.pdf", false, true, ""},
        event::RulesChanged{},
        event::StatusChanged{},
        event::Notify{"Saved", "a.pdf → Documents"},
        event::RunStarted{"run-1", "Sort PDFs"},
        event::RunProgress{"run-1", (1ull << 53) + 1},
        event::RunFinished{"run-1", std::numeric_limits<std::uint64_t>::max(), true},
    };
}

// Every variant of U appears in the table exactly once, in order.
template <class U>
void expect_one_of_each(const std::vector<U>& table, std::size_t count) {
    // The count is given by the caller, so a new variant means a new table entry and a higher
    // number in the calling test. ASSERT_EQ leaves only this helper when the sizes differ, and the
    // calling test goes on.
    ASSERT_EQ(table.size(), count);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i].index(), i);
}

// Returns the error text of a failed read. A read that succeeds gives "<read>", which matches no
// expected message, so a line that is wrongly accepted fails its comparison like any other
// difference.
template <class T>
std::string read_error(std::string_view text) {
    auto v = json::from_text<T>(text);
    if (v) return "<read>";
    return v.error().to_string();
}

// The compact text of an adjacently tagged value split as {"type":NAME,"data":PAYLOAD};
// the payload is empty for a unit variant.
struct Split {
    std::string name;
    std::string payload;
};
// Works on the compact form only, with type first and no spaces, and relies on variant names
// holding no quote. For {"type":"Undone","data":{"count":3}} the head is 9 characters long, the
// name ends at index 15 and the payload starts at 15 + 1 + 8 = 24. The text is 36 characters, so
// 36 - 1 - 24 = 11 of them are taken, which is {"count":3} without the outer closing brace.
Split split_adjacent(const std::string& compact) {
    const std::string head = R"({"type":")";
    auto end_name = compact.find('"', head.size());
    Split s{compact.substr(head.size(), end_name - head.size()), {}};
    const std::string data_key = R"(,"data":)";
    // A unit variant has the closing brace right after its name, so the comparison fails and the
    // payload stays empty. A payload that is written as null is kept as the text null and is
    // therefore not empty.
    if (compact.compare(end_name + 1, data_key.size(), data_key) == 0) {
        auto start = end_name + 1 + data_key.size();
        s.payload = compact.substr(start, compact.size() - 1 - start);
    }
    return s;
}

// ------------------------------------------------------------- requests

TEST(MessagesRequest, TableHoldsEveryVariant) {
    expect_one_of_each(all_requests(), 36);
    // The index check above does not look at names. Collecting them in a set shows that no two
    // variants share one, which would make the tag ambiguous.
    std::set<std::string_view> names;
    for (const auto& r : all_requests())
        names.insert(json::variant_name(r));
    EXPECT_EQ(names.size(), 36u);
}

// The same line is read in three ways: straight from the text, through buffered content, and
// through a parsed tree. All three must give the value that was written, since one path could
// accept or convert something that another does not.
TEST(MessagesRequest, EveryVariantRoundTripsOnEachPath) {
    for (const auto& req : all_requests()) {
        SCOPED_TRACE(json::variant_name(req));
        auto line = to_line(req);
        // A message has to stay on a single line, so a line break within a value may appear only
        // in its escaped form.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // rfind with position 0 tries the start of the line alone, which makes this a prefix test:
        // type must be the first member.
        EXPECT_EQ(line.rfind(std::string(R"({"type":")") + std::string(json::variant_name(req)) + "\"", 0), 0u) << line;

        auto text = read_request(line);
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(*text, req);

        auto content = json::parse_content(line);
        ASSERT_TRUE(content) << content.error().to_string();
        // The parsed content is moved in and must not be used after this call. The same goes for
        // the tree further down.
        auto buffered = json::from_content<Request>(std::move(*content));
        ASSERT_TRUE(buffered) << buffered.error().to_string();
        EXPECT_EQ(*buffered, req);

        auto tree = json::parse_tree(line);
        ASSERT_TRUE(tree) << tree.error().to_string();
        auto from_tree = json::from_tree<Request>(std::move(*tree));
        ASSERT_TRUE(from_tree) << from_tree.error().to_string();
        EXPECT_EQ(*from_tree, req);
    }
}

// A run's switch-on is written only when asked for, and read back either way.
TEST(MessagesRequest, RunRuleNowSwitchOnIsLeftOutUnlessSet) {
    // The first request leaves the flag at its default and its text has no enable_after, so this
    // pins both that false is not written and that its absence reads as false. Each pair is
    // checked in both directions.
    for (const auto& [req, line] : std::vector<std::pair<Request, std::string>>{
             {request::RunRuleNow{"r-5"}, R"({"type":"RunRuleNow","id":"r-5"})"},
             {request::RunRuleNow{"r-5", true}, R"({"type":"RunRuleNow","id":"r-5","enable_after":true})"},
         }) {
        EXPECT_EQ(to_line(req), line);
        auto back = read_request(line);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, req);
    }
}

// Rebuilds each line with its tag moved to the end, so the reader meets the other members before
// it knows which variant they belong to. For the GetRule entry, {"type":"GetRule","id":"r-1"}
// becomes {"id":"r-1","type":"GetRule"}.
TEST(MessagesRequest, TypeMayStandLastAndUnitVariantsDropEverythingElse) {
    for (const auto& req : all_requests()) {
        SCOPED_TRACE(json::variant_name(req));
        auto line = to_line(req);
        auto s = split_adjacent(line);  // {"type":NAME ...} — only the name is used here
        std::string tag = R"("type":")" + s.name + "\"";
        // Skips the opening brace and the tag, and leaves off the closing brace, hence the 2 taken
        // from the length. What remains starts with a comma, or is empty when the request wrote
        // nothing but its type.
        std::string rest = line.substr(1 + tag.size(), line.size() - 2 - tag.size());  // ",k:v,..." or ""
        // The leading comma of rest is dropped and put back in front of the tag. Without the
        // separate case for an empty rest, substr(1) would throw out_of_range.
        std::string moved = rest.empty() ? "{" + tag + "}" : "{" + rest.substr(1) + "," + tag + "}";
        auto back = read_request(moved);
        ASSERT_TRUE(back) << moved << ": " << back.error().to_string();
        EXPECT_EQ(*back, req);
        // Requests that write only their type must ignore whatever else the object holds. The
        // extra members repeat the key x and give paused a string, either of which would be an
        // error if it belonged to a field of the variant.
        if (rest.empty()) {
            std::string noisy = R"({"x":1,"x":[{"y":null}],"id":5,)" + tag + R"(,"paused":"no","x":{}})";
            auto n = read_request(noisy);
            ASSERT_TRUE(n) << noisy << ": " << n.error().to_string();
            EXPECT_EQ(*n, req);
        }
    }
}

TEST(MessagesRequest, WriterGoldens) {
    struct Case {
        Request req;
        std::string line;
    };
    // These texts fix the written form, which a round trip alone cannot do, since writer and
    // reader could change together. GetHistory appears with and without undo_details because the
    // member is written only when set. An empty list is still written, as []. The CheckMatches
    // line embeds the rule's own compact text, so it pins where the rule stands and not how a rule
    // looks.
    const Case cases[] = {
        {request::Ping{}, R"({"type":"Ping"})"},
        {request::SetRuleEnabled{"r1", true}, R"({"type":"SetRuleEnabled","id":"r1","enabled":true})"},
        {request::GetHistory{20}, R"({"type":"GetHistory","limit":20})"},
        {request::GetHistory{20, true}, R"({"type":"GetHistory","limit":20,"undo_details":true})"},
        {request::UndoSince{-86400}, R"({"type":"UndoSince","since_unix":-86400})"},
        {request::CountUndoable{1700000000}, R"({"type":"CountUndoable","since_unix":1700000000})"},
        {request::SetIgnoreGlobs{{}}, R"({"type":"SetIgnoreGlobs","globs":[]})"},
        {request::ReorderRules{{"b", "a"}}, R"({"type":"ReorderRules","ids":["b","a"]})"},
        {request::SetTrashConfig{TrashConfig{30, 1024}},
         R"({"type":"SetTrashConfig","config":{"max_age_days":30,"max_bytes":1024}})"},
        {request::CheckMatches{sample_rule(), {"/a"}},
         R"({"type":"CheckMatches","rule":)" + json::to_compact(sample_rule()) + R"(,"paths":["/a"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_line(c.req), c.line);
    }
}

TEST(MessagesRequest, LinesThatRead) {
    struct Case {
        std::string line;
        Request expected;
    };
    // The array form gives the type name first and then the fields in their declared order, so
    // ["GetHistory",5] has a limit of 5. A nested record may be an array as well, as [1,2] is for
    // TrashConfig. Unknown members are passed over however deep they are, null for undo_details
    // counts as not set, and spaces, tabs and line ends may surround any token.
    const Case cases[] = {
        {R"({"id":"a","type":"GetRule"})", request::GetRule{"a"}},
        {R"({"type":"GetRule","id":"a","enabled":true})", request::GetRule{"a"}},
        {R"({"type":"GetRule","unknown":{"deep":[[[1]]]},"id":"a"})", request::GetRule{"a"}},
        {" \t{ \"type\" :\r\n \"Ping\" } \t\r\n", request::Ping{}},
        {R"(["Ping"])", request::Ping{}},
        {R"(["GetHistory",5])", request::GetHistory{5}},
        {R"({"type":"GetHistory","limit":0})", request::GetHistory{0}},
        {R"({"type":"GetHistory","limit":9,"undo_details":true})", request::GetHistory{9, true}},
        {R"({"type":"GetHistory","limit":9,"undo_details":null})", request::GetHistory{9}},
        {R"({"type":"UndoSince","since_unix":-1})", request::UndoSince{-1}},
        {R"(["SetRuleEnabled","x",false])", request::SetRuleEnabled{"x", false}},
        {R"({"enabled":false,"id":"x","type":"SetRuleEnabled"})", request::SetRuleEnabled{"x", false}},
        {R"({"type":"SetTrashConfig","config":[1,2]})", request::SetTrashConfig{TrashConfig{1, 2}}},
    };
    for (const auto& c : cases) {
        auto r = read_request(c.line);
        ASSERT_TRUE(r) << c.line << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.line;
    }
}

TEST(MessagesRequest, ErrorTexts) {
    // The message lists the names in declaration order, so a new request variant must be added
    // here at the same place as in the variant itself.
    const std::string all_names =
        "`Ping`, `Status`, `ListRules`, `GetRule`, `CreateRule`, `InstallGalleryRule`, `GalleryInstalled`, "
        "`UpdateRule`, `DeleteRule`, `SetRuleEnabled`, `ReorderRules`, `DryRun`, `CheckMatches`, `TraceRule`, "
        "`RunRuleNow`, `CancelRun`, `HoldRule`, `GetHistory`, `GetStats`, `ListTaggedFiles`, `Undo`, `UndoBatch`, "
        "`UndoSince`, `SetPaused`, `EmptyTrash`, `AnalyzePatterns`, `TrashStats`, `TrashList`, "
        "`GetTrashConfig`, `SetTrashConfig`, `BackupData`, `GetIgnoreGlobs`, `SetIgnoreGlobs`, `Subscribe`, "
        "`Shutdown`, `CountUndoable`";
    struct Case {
        std::string line;
        std::string message;
    };
    // Whether a message carries a position shows when the fault was found. {"type":"Ping"} x fails
    // at column 17, after the value was accepted, but {"type":"GetRule"} x reports the missing id,
    // because fields are matched before the rest of the line is looked at. Lengths leave the tag
    // out, so ["Ping",1] has length 1. For numbers, 2^63 is still an integer but too large for
    // i64, while 2^64 no longer fits u64 and is reported as floating point.
    const Case cases[] = {
        // Found while the line is read: with a position.
        {R"("Ping")", "invalid type: string \"Ping\", expected internally tagged enum Request at line 1 column 6"},
        {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
        {"12", "invalid type: integer `12`, expected internally tagged enum Request at line 1 column 2"},
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"Type":"Ping"})", "missing field `type` at line 1 column 15"},
        {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"([null])", "invalid type: null, expected variant identifier at line 1 column 5"},
        {R"({"type":"ping"})", "unknown variant `ping`, expected one of " + all_names + " at line 1 column 14"},
        {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
        {R"(["CheckMatches",{},[],1] ])", "missing field `id`"},
        // Found in the fields once the line is read: no position.
        {R"({"type":"GetRule"})", "missing field `id`"},
        {R"({"type":"GetRule"} x)", "missing field `id`"},
        {R"({"type":"SetRuleEnabled"})", "missing field `id`"},
        {R"({"type":"SetRuleEnabled","id":"a"})", "missing field `enabled`"},
        {R"({"type":"GetRule","id":"a","id":"b"})", "duplicate field `id`"},
        {R"(["Ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Ping",{},{}])", "invalid length 2, expected 0 elements in sequence"},
        {R"(["SetRuleEnabled","a"])",
         "invalid length 1, expected struct variant Request::SetRuleEnabled with 2 elements"},
        {R"(["GetRule"])", "invalid length 0, expected struct variant Request::GetRule with 1 element"},
        {R"(["GetRule","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["SetRuleEnabled","a",true,null])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"GetHistory","limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"GetHistory","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"GetHistory","limit":5.0})", "invalid type: floating point `5.0`, expected u32"},
        {R"({"type":"UndoSince","since_unix":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"UndoSince","since_unix":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected i64"},
        {R"({"type":"SetPaused","paused":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"GetRule","id":null})", "invalid type: null, expected a string"},
        {R"({"type":"ReorderRules","ids":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"ReorderRules","ids":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"type":"CreateRule","rule":{}})", "missing field `id`"},
        {R"({"type":"CreateRule","rule":null})", "invalid type: null, expected struct Rule"},
        {R"({"type":"SetTrashConfig","config":5})", "invalid type: integer `5`, expected struct TrashConfig"},
    };
    for (const auto& c : cases) {
        // The whole text is compared, so a change in wording, position or order of checks fails
        // here.
        EXPECT_EQ(read_error<Request>(c.line), c.message) << c.line;
    }
}

TEST(MessagesRequest, BrokenLinesKeepTheReadersPosition) {
    // A trailing comma, an unclosed object, a blank line and a missing comma. Only the presence of
    // a position is checked, leaving the wording and the column free.
    for (const char* line : {R"({"type":"Ping",})", R"({"type":"Ping")", "   ", R"({"type":"Ping" "x":1})"}) {
        auto e = read_error<Request>(line);
        EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << line << ": " << e;
    }
}

// A request buffers every member before it knows the variant, so even a
// member it later drops counts toward the nesting limit; a response skips
// such a member without counting it.
TEST(MessagesRequest, BufferedMembersCountTowardTheNestingLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The object itself is one level, so 126 brackets make 127 levels and still read.
    EXPECT_TRUE(read_request(R"({"type":"Ping","x":)" + nested(126) + "}"));
    // One bracket more makes 128 levels. The text before the brackets is 19 characters long, so
    // the refused one, the 127th, stands at column 19 + 127 = 146.
    EXPECT_EQ(read_error<Request>(R"({"type":"Ping","x":)" + nested(127) + "}"),
              "recursion limit exceeded at line 1 column 146");
    // 500 levels are far over that limit, yet the member is skipped, so the response reads as a
    // plain Pong.
    auto deep_response = read_response(R"({"type":"Pong","x":)" + nested(500) + "}");
    ASSERT_TRUE(deep_response) << deep_response.error().to_string();
    EXPECT_EQ(*deep_response, Response(response::Pong{}));
}

TEST(MessagesRequest, MalformedLineAnswer) {
    struct Case {
        std::string line;
        std::string message;
    };
    const Case cases[] = {
        {R"({"type":"GetRule"})", "malformed request: missing field `id`"},
        {"{}", "malformed request: missing field `type` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = read_request(c.line);
        ASSERT_FALSE(r);
        auto answer = malformed_request(r.error());
        // The answer is an ordinary Error response with a fixed prefix before the reader's
        // message. The expected text can be joined without escaping because these messages contain
        // backticks but no quotes or backslashes.
        EXPECT_EQ(to_line(answer), std::string(R"({"type":"Error","data":{"message":")") + c.message + "\"}}");
    }
}

// -------------------------------------------------------------- responses

TEST(MessagesResponse, TableHoldsEveryVariant) {
    expect_one_of_each(all_responses(), 20);
}

TEST(MessagesResponse, EveryVariantRoundTripsCompactAndIndented) {
    // The trace names the variant in a failure. An ASSERT inside the loop ends the whole test, so
    // variants after the first unreadable one are not tried.
    for (const auto& resp : all_responses()) {
        SCOPED_TRACE(json::variant_name(resp));
        auto compact = to_line(resp);
        auto a = read_response(compact);
        ASSERT_TRUE(a) << compact << ": " << a.error().to_string();
        EXPECT_EQ(*a, resp);

        // The indented form goes through the same reader, so the line breaks and spaces it adds
        // must not change the value.
        auto indented = to_indented_text(resp);
        auto b = read_response(indented);
        ASSERT_TRUE(b) << indented << ": " << b.error().to_string();
        EXPECT_EQ(*b, resp);
    }
}

// Takes the payload from the written line and puts it into two other layouts. With data first the
// reader must hold the payload until type tells it what to make of it. In the array form the
// position alone says which part is which.
TEST(MessagesResponse, EveryVariantReadsWithDataFirstAndAsArray) {
    for (const auto& resp : all_responses()) {
        SCOPED_TRACE(json::variant_name(resp));
        auto s = split_adjacent(to_line(resp));
        // A unit variant wrote no data, but the array form needs two elements, as the error for
        // ["Pong"] further down shows. null is the payload a unit variant accepts.
        std::string payload = s.payload.empty() ? "null" : s.payload;
        // The unknown member at the front must be skipped without disturbing the search for data
        // and type.
        std::string data_first = R"({"extra":[1,{"a":2}],"data":)" + payload + R"(,"type":")" + s.name + R"("})";
        auto a = read_response(data_first);
        ASSERT_TRUE(a) << data_first << ": " << a.error().to_string();
        EXPECT_EQ(*a, resp);

        std::string array = "[\"" + s.name + "\"," + payload + "]";
        auto b = read_response(array);
        ASSERT_TRUE(b) << array << ": " << b.error().to_string();
        EXPECT_EQ(*b, resp);
    }
}

TEST(MessagesResponse, WriterGoldens) {
    struct Case {
        Response resp;
        std::string compact;
    };
    const Case cases[] = {
        {response::Pong{}, R"({"type":"Pong"})"},
        {response::Ok{}, R"({"type":"Ok"})"},
        {response::Rule{}, R"({"type":"Rule","data":null})"},
        {response::Undone{3}, R"({"type":"Undone","data":{"count":3}})"},
        {response::Count{3000}, R"({"type":"Count","data":{"count":3000}})"},
        {response::RunStarted{"u-1"}, R"({"type":"RunStarted","data":{"run_id":"u-1"}})"},
        {response::Rules{}, R"({"type":"Rules","data":[]})"},
        {response::IgnoreGlobs{{"*.part"}}, R"({"type":"IgnoreGlobs","data":["*.part"]})"},
        {response::TrashConfig{TrashConfig{30, 0}},
         R"({"type":"TrashConfig","data":{"max_age_days":30,"max_bytes":0}})"},
        {response::Error{"a\"b\\c\nd\te\x01 é/"},
         "{\"type\":\"Error\",\"data\":{\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001 é/\"}}"},
        // What an undo fell short of rides beside the message, only then.
        {response::Error{"m", response::UndoReport{0, {{"r", "/f", "history", false}}}},
         R"({"type":"Error","data":{"message":"m","undo":{"undone":0,"snags":[{"run_id":"r","file":"/f",)"
         R"("reason":"history","settled":false}]}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_line(c.resp), c.compact);
    }
    // The indented form uses two spaces a level with no line break at the end, and keeps an empty
    // list as [] on its line.
    EXPECT_EQ(to_indented_text(response::Pong{}), "{\n  \"type\": \"Pong\"\n}");
    EXPECT_EQ(to_indented_text(response::Rule{}), "{\n  \"type\": \"Rule\",\n  \"data\": null\n}");
    EXPECT_EQ(to_indented_text(response::Undone{3}),
              "{\n  \"type\": \"Undone\",\n  \"data\": {\n    \"count\": 3\n  }\n}");
    EXPECT_EQ(to_indented_text(response::GalleryInstalled{}),
              "{\n  \"type\": \"GalleryInstalled\",\n  \"data\": []\n}");
    EXPECT_EQ(to_indented_text(response::IgnoreGlobs{{"a", "b"}}),
              "{\n  \"type\": \"IgnoreGlobs\",\n  \"data\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

// An error that carries what an undo fell short of reads back whole, and
// one without reads as before.
TEST(MessagesResponse, UndoReportRoundTrips) {
    // One snag is settled and the other is not, and one path is outside ASCII, so swapped flags or
    // damaged text would show in the comparison.
    const Response resp = response::Error{
        "undo of run r fell short",
        response::UndoReport{1, {{"r", "/home/u/photo.xmp", "gone", true}, {"s", "/ä", "failed", false}}}};
    auto back = read_response(to_line(resp));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, resp);
    auto indented = read_response(to_indented_text(resp));
    ASSERT_TRUE(indented) << indented.error().to_string();
    EXPECT_EQ(*indented, resp);
    // The text has no undo member, and the result must equal an Error built from a message alone,
    // so absence reads as no report and not as an empty one.
    auto plain = read_response(R"({"type":"Error","data":{"message":"m"}})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, Response(response::Error{"m"}));
}

TEST(MessagesResponse, TextsThatRead) {
    struct Case {
        std::string text;
        Response expected;
    };
    // Rule may lack its data and then reads as empty, which Status and Rules may not, as the error
    // cases below show. The type may also be an object with the variant name as its one key and
    // null as the value. 4294967295 is the largest count a u32 takes. The wrapped TrashConfig
    // reads from an array in either order of data and type.
    const Case cases[] = {
        {R"({"type":"Rule"})", response::Rule{}},
        {R"({"type":"Rule","data":null})", response::Rule{}},
        {R"({"data":null,"type":"Rule"})", response::Rule{}},
        {R"({"type":"Ok"})", response::Ok{}},
        {R"({"type":"Ok","data":null})", response::Ok{}},
        {R"({"type":"Pong","data":null})", response::Pong{}},
        {R"({"type":{"Pong":null}})", response::Pong{}},
        {R"({"data":null,"type":{"Pong":null}})", response::Pong{}},
        {R"(["Pong",null])", response::Pong{}},
        {R"({"type":"Undone","data":{"count":3}})", response::Undone{3}},
        {R"({"type":"Undone","data":{"x":[],"count":4294967295}})", response::Undone{4294967295u}},
        {R"({"data":{"run_id":"u"},"type":"RunStarted"})", response::RunStarted{"u"}},
        {R"({"type":"RunStarted","other":1,"data":{"run_id":"u"},"more":{}})", response::RunStarted{"u"}},
        {R"({"type":"Rules","data":[]})", response::Rules{}},
        {R"({"type":"TrashConfig","data":[3,4]})", response::TrashConfig{TrashConfig{3, 4}}},
        {R"({"data":[3,4],"type":"TrashConfig"})", response::TrashConfig{TrashConfig{3, 4}}},
    };
    for (const auto& c : cases) {
        auto r = read_response(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(MessagesResponse, ErrorTexts) {
    // Same rule as for the requests: the names stand in declaration order, and a new response
    // variant has to be added in its place.
    const std::string all_names =
        "`Pong`, `Status`, `Rules`, `Rule`, `Plan`, `MatchChecks`, `RunStarted`, `History`, `Stats`, "
        "`Suggestions`, `TaggedFiles`, `GalleryInstalled`, `IgnoreGlobs`, `TrashStats`, `TrashList`, "
        "`TrashConfig`, `Ok`, `Undone`, `Error`, `Count`";
    struct Case {
        std::string text;
        std::string message;
    };
    // Unlike the field errors of requests, each message here has a position, even when data comes
    // first. {"type":"Ok","data":1} fails on the value at column 21, while {"data":1,"type":"Ok"}
    // holds the value back and fails at the closing brace, column 22. A container of the wrong
    // kind is reported at the character before its bracket, so [3] for Undone gives column 24
    // although the bracket is at 25. Undone refuses an array outright, whereas the record wrapped
    // by TrashConfig accepts one.
    const Case cases[] = {
        {R"({"type":"Pong","data":{}})", "invalid type: map, expected unit variant Response::Pong at line 1 column 22"},
        {R"({"type":"Ok","data":1})",
         "invalid type: integer `1`, expected unit variant Response::Ok at line 1 column 21"},
        {R"({"data":1,"type":"Ok"})",
         "invalid type: integer `1`, expected unit variant Response::Ok at line 1 column 22"},
        {R"({"type":"Status"})", "missing field `data` at line 1 column 17"},
        {R"({"type":"Rules"})", "missing field `data` at line 1 column 16"},
        {R"({"type":"Undone","data":{"count":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
        {R"({"type":"Undone","data":{"count":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
        {R"({"type":"Undone","data":[3]})",
         "invalid type: sequence, expected struct variant Response::Undone at line 1 column 24"},
        {R"({"type":"Undone","data":{}})", "missing field `count` at line 1 column 26"},
        {R"({"type":"Undone","data":{"count":1,"count":2}})", "duplicate field `count` at line 1 column 42"},
        {R"({"type":"Error","data":{"message":5}})",
         "invalid type: integer `5`, expected a string at line 1 column 35"},
        {R"({"type":"RunStarted","data":"u"})",
         "invalid type: string \"u\", expected struct variant Response::RunStarted at line 1 column 31"},
        {R"({"type":5})", "expected value at line 1 column 9"},
        {R"({"type":null})", "expected value at line 1 column 9"},
        {R"({"type":true})", "expected value at line 1 column 9"},
        {R"({"type":["Pong"]})", "expected value at line 1 column 9"},
        {R"({"type":{}})", "expected value at line 1 column 10"},
        {R"({"type":{"Pong":null,"Ok":null}})", "expected value at line 1 column 21"},
        {R"({"type":{"Pong":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
        {R"({"type":"pong"})", "unknown variant `pong`, expected one of " + all_names + " at line 1 column 14"},
        {R"({"data":null,"type":"pong"})",
         "unknown variant `pong`, expected one of " + all_names + " at line 1 column 26"},
        {R"(["Pong"])", "invalid length 1, expected adjacently tagged enum Response at line 1 column 8"},
        {R"([])", "invalid length 0, expected adjacently tagged enum Response at line 1 column 2"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"(["Pong",null,1])", "trailing characters at line 1 column 14"},
        {R"("Pong")", "invalid type: string \"Pong\", expected adjacently tagged enum Response at line 1 column 6"},
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"({"data":1})", "missing field `type` at line 1 column 10"},
        {R"({"type":"Pong","type":"Pong"})", "duplicate field `type` at line 1 column 22"},
        {R"({"data":null,"data":null,"type":"Pong"})", "duplicate field `data` at line 1 column 20"},
        {R"({"type":"Pong","data":null,"data":null})", "duplicate field `data` at line 1 column 34"},
        {R"({"type":"Pong","data":null,"type":"Pong"})", "duplicate field `type` at line 1 column 34"},
        {R"({"type":"Pong"} x)", "trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<Response>(c.text), c.message) << c.text;
    }
}

// ----------------------------------------------------------------- events

TEST(MessagesEvent, TableHoldsEveryVariant) {
    expect_one_of_each(all_events(), 7);
}

TEST(MessagesEvent, EveryVariantRoundTrips) {
    for (const auto& ev : all_events()) {
        SCOPED_TRACE(json::variant_name(ev));
        auto line = to_line(ev);
        auto a = read_event(line);
        ASSERT_TRUE(a) << line << ": " << a.error().to_string();
        EXPECT_EQ(*a, ev);

        // Events share the adjacently tagged layout of responses, so the same split serves for
        // both.
        auto s = split_adjacent(line);
        std::string payload = s.payload.empty() ? "null" : s.payload;
        // Here the unknown member stands between data and type, so the reader has to keep the held
        // payload while skipping something else.
        std::string data_first = R"({"data":)" + payload + R"(,"x":null,"type":")" + s.name + R"("})";
        auto b = read_event(data_first);
        ASSERT_TRUE(b) << data_first << ": " << b.error().to_string();
        EXPECT_EQ(*b, ev);

        // StatusChanged and RulesChanged have no payload and go in as null, since one element
        // alone would be refused for its length.
        std::string array = "[\"" + s.name + "\"," + payload + "]";
        auto c = read_event(array);
        ASSERT_TRUE(c) << array << ": " << c.error().to_string();
        EXPECT_EQ(*c, ev);
    }
}

TEST(MessagesEvent, WriterGoldens) {
    struct Case {
        Event ev;
        std::string line;
    };
    // Acted writes its false flag and its empty batch_id, and RunFinished its false cancelled.
    // These members may be missing when read but are still written at their defaults, unlike
    // undo_details in a request. The count 9007199254740993 must appear digit for digit, which
    // rules out a double on the way to the text.
    const Case cases[] = {
        {event::StatusChanged{}, R"({"type":"StatusChanged"})"},
        {event::RulesChanged{}, R"({"type":"RulesChanged"})"},
        {event::RunProgress{"9b2e4f4c-8a7d-4c1e-b3f2-5d6e7f8a9b0c", 150},
         R"({"type":"RunProgress","data":{"run_id":"9b2e4f4c-8a7d-4c1e-b3f2-5d6e7f8a9b0c","done":150}})"},
        {event::Acted{"Sort", "/f", true, false, ""},
         R"({"type":"Acted","data":{"rule_name":"Sort","file":"/f","ok":true,"simulated":false,"batch_id":""}})"},
        {event::Notify{"T", "B"}, R"({"type":"Notify","data":{"title":"T","body":"B"}})"},
        {event::RunStarted{"r", "n"}, R"({"type":"RunStarted","data":{"run_id":"r","rule_name":"n"}})"},
        {event::RunFinished{"r", 9007199254740993ull, false},
         R"({"type":"RunFinished","data":{"run_id":"r","count":9007199254740993,"cancelled":false}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_line(c.ev), c.line);
    }
}

TEST(MessagesEvent, TextsThatRead) {
    struct Case {
        std::string text;
        Event expected;
    };
    // Older or shorter texts read as well: Acted without simulated and batch_id gets false and an
    // empty string, and RunFinished without cancelled gets false. This holds with data on either
    // side of type. Unknown members are skipped inside the payload and beside it, and done takes
    // the full u64 range.
    const Case cases[] = {
        {R"({"type":"RulesChanged"})", event::RulesChanged{}},
        {R"({"type":"RulesChanged","data":null})", event::RulesChanged{}},
        {R"({"type":{"StatusChanged":null}})", event::StatusChanged{}},
        {R"({"data":{"title":"t","body":"b"},"type":"Notify"})", event::Notify{"t", "b"}},
        {R"({"type":"Notify","data":{"body":"b","x":{"y":[1]},"title":"t"},"z":0})", event::Notify{"t", "b"}},
        {R"({"type":"Acted","data":{"rule_name":"r","file":"/f","ok":true}})",
         event::Acted{"r", "/f", true, false, ""}},
        {R"({"data":{"ok":false,"file":"/f","rule_name":"r"},"type":"Acted"})",
         event::Acted{"r", "/f", false, false, ""}},
        {R"({"type":"RunFinished","data":{"run_id":"r","count":120}})", event::RunFinished{"r", 120, false}},
        {R"({"type":"RunProgress","data":{"run_id":"r","done":18446744073709551615}})",
         event::RunProgress{"r", std::numeric_limits<std::uint64_t>::max()}},
    };
    for (const auto& c : cases) {
        auto r = read_event(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(MessagesEvent, ErrorTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Only some members may be left out: ok and count must be there, and their absence is reported
    // at the closing brace of the payload, as column 52 for Acted. A repeated key is reported
    // where the second one ends, so title gives column 44. The unknown-variant message lists the
    // events in declaration order and must grow with them.
    const Case cases[] = {
        {R"({"type":"RulesChanged","data":{}})",
         "invalid type: map, expected unit variant Event::RulesChanged at line 1 column 30"},
        {R"({"type":"Notify"})", "missing field `data` at line 1 column 17"},
        {R"({"type":"Acted","data":{"rule_name":"r","file":"/f"}})", "missing field `ok` at line 1 column 52"},
        {R"({"type":"RunFinished","data":{"run_id":"r"}})", "missing field `count` at line 1 column 43"},
        {R"({"type":"Acted","data":["r","/f",true,false,""]})",
         "invalid type: sequence, expected struct variant Event::Acted at line 1 column 23"},
        {R"({"type":"RunProgress","data":{"run_id":"r","done":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 52"},
        {R"({"type":"Notify","data":{"title":"a","title":"b","body":""}})",
         "duplicate field `title` at line 1 column 44"},
        {R"({"type":5})", "expected value at line 1 column 9"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"(["Notify"])", "invalid length 1, expected adjacently tagged enum Event at line 1 column 10"},
        {"true", "invalid type: boolean `true`, expected adjacently tagged enum Event at line 1 column 4"},
        {R"({"type":"Tick"})",
         "unknown variant `Tick`, expected one of `Acted`, `RulesChanged`, `StatusChanged`, `Notify`, "
         "`RunStarted`, `RunProgress`, `RunFinished` at line 1 column 14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<Event>(c.text), c.message) << c.text;
    }
}

}  // namespace
