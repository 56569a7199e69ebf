/*
 * Checks the text conversions for requests, responses and events against tables of input and
 * expected output. Request arguments go through parse_request_arg and then protocol::to_line, and
 * event frames through parse_event and then event_payload, so a parsed value is judged by the text
 * it is written back as. Failure texts count too: those of requests must match whole, those of
 * events in part.
 */
#include <gtest/gtest.h>

#include "ui/core/conversion.hpp"

namespace quarrin::ui {
namespace {

// The tail of the unknown variant message, compared character for character. A request kind added,
// renamed or moved in that message has to be changed here in the same place.
const char* kAllRequests =
    "one of `Ping`, `Status`, `ListRules`, `GetRule`, `CreateRule`, `InstallGalleryRule`, `GalleryInstalled`, "
    "`UpdateRule`, `DeleteRule`, `SetRuleEnabled`, `ReorderRules`, `DryRun`, `CheckMatches`, `TraceRule`, "
    "`RunRuleNow`, `CancelRun`, `HoldRule`, `GetHistory`, `GetStats`, `ListTaggedFiles`, `Undo`, `UndoBatch`, "
    "`UndoSince`, "
    "`SetPaused`, `EmptyTrash`, `AnalyzePatterns`, `TrashStats`, `TrashList`, `GetTrashConfig`, `SetTrashConfig`, "
    "`BackupData`, `GetIgnoreGlobs`, `SetIgnoreGlobs`, `Subscribe`, `Shutdown`, `CountUndoable`";

// A null line selects the failure branch, so each row fills either line or error and leaves the
// other empty.
struct RequestCase {
    const char* args;
    const char* line;   // the request as written to the socket, or nullptr
    std::string error;  // the whole failure text otherwise
};

TEST(ParseRequestArg, AcceptsBothFormsAndNamesEveryFailure) {
    const std::string pre = "invalid args `req` for command `daemon_request`: ";
    // Unknown keys such as `verbose` and `other` are dropped, and `type` is written first wherever
    // it stood. In the array form the first element is the type and the next its field, so
    // `["GetRule","r1"]` yields the same line as the object with id `r1`. An empty object and an
    // empty array both lack the type.
    const RequestCase cases[] = {
        {R"({"req":{"type":"Status"}})", R"({"type":"Status"})", ""},
        {R"({"req":{"type":"Status","verbose":true},"other":1})", R"({"type":"Status"})", ""},
        {R"({"req":{"id":"r1","type":"GetRule"}})", R"({"type":"GetRule","id":"r1"})", ""},
        {R"({"req":["GetRule","r1"]})", R"({"type":"GetRule","id":"r1"})", ""},
        {R"({"req":{"type":"status"}})", nullptr, pre + "unknown variant `status`, expected " + kAllRequests},
        {R"({"req":{}})", nullptr, pre + "missing field `type`"},
        {R"({"req":[]})", nullptr, pre + "missing field `type`"},
        {R"({"req":"Status"})", nullptr,
         pre + "invalid type: string \"Status\", expected internally tagged enum Request"},
        {R"({"req":null})", nullptr, pre + "invalid type: unit value, expected internally tagged enum Request"},
        {R"({"req":{"type":5}})", nullptr, pre + "invalid type: integer `5`, expected variant identifier"},
        {R"({})", nullptr, pre + "command daemon_request missing required key req"},
        {R"([1,2])", nullptr, pre + "command daemon_request missing required key req"},
        {R"({"req":{"type":"DeleteRule"}})", nullptr, pre + "missing field `id`"},
        {R"({"req":{"type":"SetPaused","paused":"yes"}})", nullptr,
         pre + "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = parse_request_arg(std::string_view(c.args));
        if (c.line) {
            // This has to come before *r, which may not be read when the result holds an error. A
            // failed assertion ends the whole test, so later rows are then not tried.
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(protocol::to_line(*r), c.line);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ParseRequestArg, RuleIsWrittenAnewWithEveryFieldAndWithoutUnknownKeys) {
    auto r = parse_request_arg(std::string_view(
        R"({"req":{"type":"CreateRule","rule":{"id":"","name":"N","enabled":true,"evil":"<script>",)"
        R"("watch":{"folders":["/tmp"],"recursive":false},"condition":{"type":"Always"},"actions":[]}}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    std::string line = protocol::to_line(*r);
    EXPECT_EQ(line.find("evil"), std::string::npos);
    // With start 0, rfind can match only at the beginning, so it returns 0 for this prefix and
    // npos otherwise. The input has no `group`, yet the rewritten rule must show it as null.
    EXPECT_EQ(line.rfind(R"({"type":"CreateRule","rule":{"id":"","name":"N","enabled":true,"group":null,)", 0), 0u)
        << line;
    EXPECT_NE(line.find(R"("continue_matching":false,"shadow":false})"), std::string::npos) << line;
}

TEST(ResponseBody, TypeFirstDataOnlyWithPayload) {
    using namespace protocol;
    // A kind without a payload has no `data` key at all, while an empty Rule still writes `data`
    // as null. The quote inside the second glob must come out escaped.
    const std::pair<Response, const char*> cases[] = {
        {response::Pong{}, R"({"type":"Pong"})"},
        {response::Ok{}, R"({"type":"Ok"})"},
        {response::Rule{}, R"({"type":"Rule","data":null})"},
        {response::Undone{3}, R"({"type":"Undone","data":{"count":3}})"},
        {response::Error{"rule not found"}, R"({"type":"Error","data":{"message":"rule not found"}})"},
        {response::IgnoreGlobs{{"*.tmp", "a\"b"}}, R"({"type":"IgnoreGlobs","data":["*.tmp","a\"b"]})"},
    };
    for (const auto& [response, text] : cases) {
        auto body = response_body(response);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, text);
    }
}

// A row with a null payload must give an error, because the failure branch hands that pointer to
// std::string::find, which does not accept null.
struct EventCase {
    const char* frame;
    const char* payload;  // or nullptr when it fails
    const char* error;    // a part of the error text
};

TEST(ParseEvent, ReadsAndReencodesEveryEdge) {
    // An event without a payload takes a missing or null `data` but refuses even an empty object.
    // In Acted a missing `batch_id` becomes an empty string, yet null is refused. `done` must be a
    // whole number from zero up: 12 passes, -1 and 1.0 do not. A carriage return after the frame
    // is accepted, a letter is not. The array form needs its second element even when that is
    // null.
    const EventCase cases[] = {
        {R"({"type":"RulesChanged"})", R"({"type":"RulesChanged"})", nullptr},
        {R"({"type":"StatusChanged","data":null})", R"({"type":"StatusChanged"})", nullptr},
        {R"({"type":"RulesChanged","data":{}})", nullptr,
         "invalid type: map, expected unit variant Event::RulesChanged"},
        {R"({"data":{"title":"T","body":"B"},"type":"Notify"})", R"({"type":"Notify","data":{"title":"T","body":"B"}})",
         nullptr},
        {R"({"type":"Notify"})", nullptr, "missing field `data`"},
        {R"({"type":"Notify","data":{"title":"T"}})", nullptr, "missing field `body`"},
        {R"({"type":"Notify","data":{"title":"T","body":"B","icon":"x"},"seq":7})",
         R"({"type":"Notify","data":{"title":"T","body":"B"}})", nullptr},
        {R"({"type":"Acted","data":{"rule_name":"R","file":"/f","ok":true}})",
         R"({"type":"Acted","data":{"rule_name":"R","file":"/f","ok":true,"simulated":false,"batch_id":""}})", nullptr},
        {R"({"type":"Acted","data":{"rule_name":"R","file":"/f","ok":true,"batch_id":null}})", nullptr,
         "expected a string"},
        {R"({"type":"RunProgress","data":{"run_id":"x","done":-1}})", nullptr, "invalid value"},
        {R"({"type":"RunProgress","data":{"run_id":"x","done":1.0}})", nullptr, "invalid type: floating point"},
        {R"({"type":"notify","data":{"title":"T","body":"B"}})", nullptr,
         "unknown variant `notify`, expected one of `Acted`, `RulesChanged`, `StatusChanged`, `Notify`, "
         "`RunStarted`, `RunProgress`, `RunFinished`"},
        {R"({"type":"Notify","data":{"title":"T","body":"B"},"type":"Notify"})", nullptr, "duplicate field `type`"},
        {"{\"type\":\"RulesChanged\"}\r", R"({"type":"RulesChanged"})", nullptr},
        {R"({"type":"RulesChanged"}x)", nullptr, "trailing characters at line 1 column"},
        {R"(["RulesChanged",null])", R"({"type":"RulesChanged"})", nullptr},
        {R"(["RulesChanged"])", nullptr, "invalid length 1, expected adjacently tagged enum Event"},
        {R"({"type":"RunProgress","data":{"run_id":"x","done":12}})",
         R"({"type":"RunProgress","data":{"run_id":"x","done":12}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto e = parse_event(c.frame);
        if (c.payload) {
            ASSERT_TRUE(e.has_value()) << e.error().to_string();
            auto p = event_payload(*e);
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(*p, c.payload);
        } else {
            ASSERT_FALSE(e.has_value());
            EXPECT_NE(e.error().to_string().find(c.error), std::string::npos) << e.error().to_string();
            EXPECT_NE(e.error().to_string().find(" at line 1 column "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quarrin::ui
