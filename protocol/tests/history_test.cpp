// Trash and tagged-file records, undo operations, history entries and the
// history database's column texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/history.hpp"
#include "protocol/tests/record_paths.hpp"

using namespace quarrin;
using namespace quarrin::protocol;
using quarrin::protocol::testing::expect_messages;
using quarrin::protocol::testing::expect_round_trip;
using quarrin::protocol::testing::InputPath;
using quarrin::protocol::testing::message_via;
using quarrin::protocol::testing::path_name;
using quarrin::protocol::testing::read_via;

namespace {

// Pins the JSON form of trash, undo and history values in both directions: the exact text written,
// the value read back, and the exact message when a text is refused. Expected results sit in
// tables whose rows give an input and then one result per reading path, in the order text,
// buffered and, where it is given, tree; "ok" stands for a text that was accepted. Sample builders
// supply entries whose written form is spelled out in full further down, so a change to a builder
// has to be matched in those texts. The column tests differ in kind: their readers give back a
// plain value for damaged input instead of an error. No test depends on another having run.
constexpr std::uint64_t kU64Max = 18446744073709551615ULL;

// The undo is None, so its object holds nothing but `type`. The record is also the first one in
// sample_entry, and both its compact and its indented text are written out in tests below.
ActionRecord sample_record() {
    return {"Move", "/home/user/a.pdf", "/home/user/Documents/a.pdf", undo::None{}};
}

// Sets each of the twelve keys that are always written. The optional extras such as `undo_snags`
// stay unset, so the written text ends with `records`.
HistoryEntry sample_entry() {
    HistoryEntry e;
    e.run_id = "6f1c2a9e-3b7d-4c1e-9a55-0d2f7e8b1c44";
    e.batch_id = "b";
    e.rule_id = "r1";
    // The quotes and the tab must be escaped in the JSON text, while the slash and the é are
    // written as they are.
    e.rule_name = "Sort \"PDFs\"\t/é";
    e.file = "/home/user/a.pdf";
    // Times are signed, so a moment before 1970 must keep its minus sign through writing and
    // reading.
    e.at_unix = -5;
    e.status = RunStatus::Error;
    e.error = "move failed";
    e.undone = true;
    e.simulated = false;
    // The repeated "red" must survive: tags are an ordered list, not a set.
    e.tags = {"red", "blue", "red"};
    // Three kinds of undo, and three ways to fill the paths: both given, only `from`, and neither.
    // A path that is not given is written as null, not left out.
    e.records = {sample_record(),
                 {"Tag", "/x", std::nullopt, undo::Untag{"/x", {"red"}}},
                 {"Copy", std::nullopt, std::nullopt, undo::Batch{{undo::Remove{"/y"}, undo::Move{"/t/y", "/y"}}}}};
    return e;
}

}  // namespace

// ------------------------------------------------------------------ trash

TEST(HistoryTrash, RoundTripsOnEveryPath) {
    // The tree path is asked for by name because the trash limits are also read out of the
    // settings file's tree. The calls for the other types leave the choice of paths to the helper.
    expect_round_trip(TrashConfig{0, 0}, {InputPath::Text, InputPath::Buffered, InputPath::Tree});
    // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so a reader that went
    // through either would change the value here.
    expect_round_trip(TrashConfig{kU64Max, kU64Max}, {InputPath::Text, InputPath::Buffered, InputPath::Tree});
    // The bytes ef bf bd are U+FFFD in valid UTF-8, an ordinary character to the reader. The time
    // is one day (24 * 3600 seconds) before 1970.
    expect_round_trip(TrashItem{"a \xef\xbf\xbd.txt", kU64Max, -86400});
    expect_round_trip(TrashStats{0, 0, "/home/u/.local/share/quarrin/trash"});
    expect_round_trip(TaggedFile{"/p", {}});
    expect_round_trip(std::vector<TaggedFile>{{"/p", {"a", "b"}}, {"/q", {"c"}}});
    expect_round_trip(std::vector<TrashItem>{});
}

// Whole texts are compared, so a reordered key, an added key or a stray space fails here. Empty
// lists are written as `[]` and never dropped.
TEST(HistoryTrash, WritesEveryKeyInOrder) {
    EXPECT_EQ(json::to_compact(TrashConfig{0, 0}), R"({"max_age_days":0,"max_bytes":0})");
    EXPECT_EQ(json::to_compact(TrashConfig{kU64Max, 1}), R"({"max_age_days":18446744073709551615,"max_bytes":1})");
    EXPECT_EQ(json::to_compact(TrashItem{"x", 3, -1}), R"({"name":"x","bytes":3,"at_unix":-1})");
    EXPECT_EQ(json::to_compact(TrashStats{2, 9, "/t"}), R"({"items":2,"bytes":9,"path":"/t"})");
    EXPECT_EQ(json::to_compact(TaggedFile{"/p", {}}), R"({"path":"/p","tags":[]})");
    EXPECT_EQ(json::to_compact(std::vector<TrashItem>{}), "[]");
    // The indented layout uses two spaces a level, puts a space after the colon, gives each array
    // element its own line and ends without a newline.
    EXPECT_EQ(json::to_indented(TaggedFile{"/p", {"a"}}), "{\n  \"path\": \"/p\",\n  \"tags\": [\n    \"a\"\n  ]\n}");
}

// The same fault can be worded differently on each path, because each learns of it at another
// moment. For `[1,2,3]` the text reader takes two elements and then meets a comma where the end
// should be, while the buffered and tree readers already hold the whole array and can report its
// length of 3.
TEST(HistoryTrash, ConfigMessagesPerPath) {
    // Either an object or an array in field order is accepted. Unknown keys are skipped together
    // with their nested values, but null does not count as a missing key and is refused as a wrong
    // type. With both keys missing, the one declared first is named.
    expect_messages<TrashConfig>({
        {"[7]", "invalid length 1, expected struct TrashConfig with 2 elements",
         "invalid length 1, expected struct TrashConfig with 2 elements",
         "invalid length 1, expected struct TrashConfig with 2 elements"},
        {"[1,2,3]", "trailing characters", "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected fewer elements in array"},
        {"[1,2]", "ok", "ok", "ok"},
        // The settings file's tree keeps the last of a repeated key.
        {R"({"max_age_days":1,"max_age_days":2,"max_bytes":3})", "duplicate field `max_age_days`",
         "duplicate field `max_age_days`", "ok"},
        {R"({"max_age_days":1})", "missing field `max_bytes`", "missing field `max_bytes`",
         "missing field `max_bytes`"},
        {"{}", "missing field `max_age_days`", "missing field `max_age_days`", "missing field `max_age_days`"},
        {R"({"max_age_days":1,"extra":{"x":[1]},"max_bytes":2})", "ok", "ok", "ok"},
        // The tree visits keys in byte order, so max_age_days fails first there.
        {R"({"max_bytes":-1,"max_age_days":"x"})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64", "invalid type: string \"x\", expected u64"},
        {R"({"max_age_days":1.5,"max_bytes":0})", "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64", "invalid type: floating point `1.5`, expected u64"},
        {R"({"max_age_days":null,"max_bytes":0})", "invalid type: null, expected u64",
         "invalid type: null, expected u64", "invalid type: null, expected u64"},
        {R"("x")", "invalid type: string \"x\", expected struct TrashConfig",
         "invalid type: string \"x\", expected struct TrashConfig",
         "invalid type: string \"x\", expected struct TrashConfig"},
        {"true", "invalid type: boolean `true`, expected struct TrashConfig",
         "invalid type: boolean `true`, expected struct TrashConfig",
         "invalid type: boolean `true`, expected struct TrashConfig"},
    });
    // The "ok" in the table shows only that the repeated key was accepted. This shows which value
    // won: 1 is replaced by 2, giving {2, 3}.
    auto last = read_via<TrashConfig>(InputPath::Tree, R"({"max_age_days":1,"max_age_days":2,"max_bytes":3})");
    ASSERT_TRUE(last);
    // The parentheses are needed: without them the preprocessor would split the braced value at
    // its comma into two macro arguments.
    EXPECT_EQ(*last, (TrashConfig{2, 3}));
}

// Two results a row here, for text and buffered reading. `{"bytes":1}` lacks both `name` and
// `at_unix`, and the message names `name`, the earlier field.
TEST(HistoryTrash, OtherRecordMessages) {
    // -9223372036854775808 is the lowest signed 64-bit value and is still accepted as a time. The
    // unknown key `newer` is skipped, list and all.
    expect_messages<TrashItem>({
        {R"({"bytes":1})", "missing field `name`", "missing field `name`"},
        {R"({"name":"a","at_unix":1})", "missing field `bytes`", "missing field `bytes`"},
        {R"({"name":null,"bytes":1,"at_unix":0})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"name":"a","bytes":1,"at_unix":-9223372036854775808,"newer":[{}]})", "ok", "ok"},
        {R"(["a",1])", "invalid length 2, expected struct TrashItem with 3 elements",
         "invalid length 2, expected struct TrashItem with 3 elements"},
    });
    // -2 is an integer but lies outside the unsigned range, so the message says "invalid value"
    // and not "invalid type".
    expect_messages<TrashStats>({
        {R"({"path":"/t"})", "missing field `items`", "missing field `items`"},
        {R"({"items":1,"bytes":-2,"path":"/t"})", "invalid value: integer `-2`, expected u64",
         "invalid value: integer `-2`, expected u64"},
        {"[1]", "invalid length 1, expected struct TrashStats with 3 elements",
         "invalid length 1, expected struct TrashStats with 3 elements"},
    });
    // An empty list must be written out as `[]`: neither a missing `tags` nor a null one is read
    // as no tags.
    expect_messages<TaggedFile>({
        {R"({"path":"/p"})", "missing field `tags`", "missing field `tags`"},
        {R"({"path":"/p","tags":null})", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {R"({"tags":[],"path":"/p","by":"newer peer"})", "ok", "ok"},
        {R"(["/p"])", "invalid length 1, expected struct TaggedFile with 2 elements",
         "invalid length 1, expected struct TaggedFile with 2 elements"},
    });
}

TEST(HistoryTrash, SettingsEntryLayout) {
    // Builds a small settings object around the entry, so that the comma and the indentation
    // between neighbouring members are checked as well.
    auto settings = [](const std::optional<TrashConfig>& trash) {
        std::string out;
        json::Writer w(out, json::Layout::Indented);
        w.begin_object();
        w.key("ignore_globs");
        w.begin_array();
        w.end_array();
        // This call writes both the key and its value, so it has to come while the object is open
        // and after the previous member is finished.
        write_trash_entry(w, trash);
        w.end_object();
        return out;
    };
    // Without limits the key is still written, with null as its value.
    EXPECT_EQ(settings(std::nullopt), "{\n  \"ignore_globs\": [],\n  \"trash\": null\n}");
    // 5368709120 is 5 * 1024^3 bytes. The built-in limits are spelled out here, so changing them
    // means changing this text too.
    EXPECT_EQ(settings(kBuiltInTrashConfig),
              "{\n  \"ignore_globs\": [],\n  \"trash\": {\n    \"max_age_days\": 30,\n"
              "    \"max_bytes\": 5368709120\n  }\n}");
}

// The reader is given the whole settings tree and finds the `trash` key itself. A missing key and
// a null both mean that no limits are set, while a damaged entry is an error and must not pass for
// "not set": `{"trash":{}}` gives "missing field `max_age_days`".
TEST(HistoryTrash, SettingsEntryFromTree) {
    struct Case {
        std::string file;
        std::optional<TrashConfig> trash;
        std::string error;  // the whole message: the tree gives no position
    };
    const Case cases[] = {
        {R"({"paused":false})", std::nullopt, ""},
        {R"({"trash":null})", std::nullopt, ""},
        {R"({"trash":[7,8]})", TrashConfig{7, 8}, ""},
        {R"({"trash":{"max_bytes":2,"old":true,"max_age_days":1}})", TrashConfig{1, 2}, ""},
        {R"({"trash":{"max_age_days":1,"max_bytes":2,"max_age_days":0}})", TrashConfig{0, 2}, ""},
        {R"({"trash":{"max_age_days":1}})", std::nullopt, "missing field `max_bytes`"},
        {R"({"trash":{}})", std::nullopt, "missing field `max_age_days`"},
        {R"({"trash":[1,2,3]})", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"({"trash":[1]})", std::nullopt, "invalid length 1, expected struct TrashConfig with 2 elements"},
        {R"({"trash":5})", std::nullopt, "invalid type: integer `5`, expected struct TrashConfig"},
    };
    for (const auto& c : cases) {
        // The file text must parse first, so that a refusal further down comes from reading the
        // entry and not from broken JSON.
        auto tree = json::parse_tree(c.file);
        ASSERT_TRUE(tree) << c.file;
        auto got = read_trash_entry(*tree);
        // An empty `error` marks a case that must be accepted. In a refused case `trash` is not
        // compared.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.file << ": " << got.error().to_string();
            EXPECT_EQ(*got, c.trash) << c.file;
        } else {
            ASSERT_FALSE(got) << c.file;
            EXPECT_EQ(got.error().to_string(), c.error) << c.file;
        }
    }
}

// ------------------------------------------------------------------- undo

TEST(HistoryUndo, CompactTextOfEachVariant) {
    // The optional parts are left out when they have no value, never written as null. In the third
    // case the two nullopt members of Moved give no key at all, so `content` follows straight
    // after `mtime_ns`. The plain Move and Remove cases show that a text without `moved` or `made`
    // can still be read.
    const std::pair<UndoOp, std::string> cases[] = {
        {undo::Move{"/y", "/x"}, R"({"type":"Move","from":"/y","to":"/x"})"},
        // What the run moved, taken down with it; a row without reads as before.
        {undo::Move{"/y", "/x", undo::Moved{5, 64769, 1234, 18, 3, undo::EntryId{64769, 2}, std::nullopt}},
         R"({"type":"Move","from":"/y","to":"/x","moved":{"until_ns":5,"dev":64769,"ino":1234,"size":18,)"
         R"("mtime_ns":3,"from_dir":{"dev":64769,"ino":2}}})"},
        // On a disk whose file numbers pass with a mount: its bytes' digest.
        {undo::Move{"/y", "/x", undo::Moved{5, 40, 3, 18, 3, std::nullopt, std::nullopt, "cd02"}},
         R"({"type":"Move","from":"/y","to":"/x","moved":{"until_ns":5,"dev":40,"ino":3,"size":18,)"
         R"("mtime_ns":3,"content":"cd02"}})"},
        {undo::Remove{"/y"}, R"({"type":"Remove","path":"/y"})"},
        // What the run made, taken down with it; a row without reads as before.
        {undo::Remove{"/y", undo::Made{1'700'000'000'123'456'789, 18, 1'700'000'000'120'000'000, std::nullopt}},
         R"({"type":"Remove","path":"/y","made":{"until_ns":1700000000123456789,"size":18,)"
         R"("mtime_ns":1700000000120000000}})"},
        {undo::Remove{"/d", undo::Made{5, 4096, 3, "ab01"}},
         R"({"type":"Remove","path":"/d","made":{"until_ns":5,"size":4096,"mtime_ns":3,"tree":"ab01"}})"},
        // A file's bytes where its disk keeps no change time; left out when none.
        {undo::Remove{"/f", undo::Made{5, 18, 3, std::nullopt, "c0ffee"}},
         R"({"type":"Remove","path":"/f","made":{"until_ns":5,"size":18,"mtime_ns":3,"content":"c0ffee"}})"},
        {undo::Untag{"/x", {"red"}}, R"({"type":"Untag","path":"/x","tags":["red"]})"},
        {undo::Batch{{undo::Remove{"/y"}, undo::Move{"/z", "/y"}}},
         R"({"type":"Batch","ops":[{"type":"Remove","path":"/y"},{"type":"Move","from":"/z","to":"/y"}]})"},
        {undo::None{}, R"({"type":"None"})"},
    };
    // Each text is checked both ways: the value must write exactly this text, and the text must
    // read back to an equal value, optional parts included, on both paths.
    for (const auto& [op, text] : cases) {
        EXPECT_EQ(json::to_compact(op), text);
        for (auto p : {InputPath::Text, InputPath::Buffered}) {
            auto back = read_via<UndoOp>(p, text);
            ASSERT_TRUE(back) << path_name(p) << ": " << back.error().to_string();
            EXPECT_EQ(*back, op) << path_name(p) << ": " << text;
        }
    }
    // The empty list stays `[]` on one line even in the indented layout, and `type` comes before
    // the variant's own fields.
    EXPECT_EQ(json::to_indented(UndoOp{undo::Untag{"/x", {}}}),
              "{\n  \"type\": \"Untag\",\n  \"path\": \"/x\",\n  \"tags\": []\n}");
}

// Undo paths keep their exact bytes through the stored column; texts of
// rows written before (UTF-8, U+FFFD where bytes were lost) read as they are.
TEST(HistoryUndo, PathTextsKeepExactBytes) {
    using namespace std::string_literals;
    // `bytes` is the path as the disk has it, and `text` is the form that is stored. A byte that
    // is not part of valid UTF-8 becomes a NUL character followed by two lowercase hex digits. A
    // POSIX path cannot contain NUL, so the mark cannot be mistaken for part of a name.
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The pair c3 a9 is a whole UTF-8 character and passes unchanged. A lone e9 becomes NUL, `e`,
    // `9`, and a c3 with nothing after it is marked the same way. The `s` suffix matters: without
    // it the string would end at the NUL. Bytes that break UTF-8 are 0x80 or above, so their first
    // hex digit is 8 to f and is not swallowed by the octal escape `\0`.
    const Case cases[] = {
        {"/home/u/photo.jpg", "/home/u/photo.jpg"},
        {"/home/u/caf\xc3\xa9.jpg", "/home/u/caf\xc3\xa9.jpg"},
        {"/home/u/caf\xe9.jpg", "/home/u/caf\0e9.jpg"s},
        {"/d/\xff\xfe/x", "/d/\0ff\0fe/x"s},
        {"/d/\xc3", "/d/\0c3"s},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(undo_path_text(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(undo_path_bytes(c.text), c.bytes) << c.bytes;
        // Sends the marked text through the JSON column as well, where the NUL must come back
        // unchanged. The Remove holds the text computed from the bytes and the Move holds the
        // expected text, so both must lead back to the same bytes.
        const std::vector<ActionRecord> records{
            {"Convert", "x", "y", undo::Batch{{undo::Remove{undo_path_text(c.bytes)}, undo::Move{"/t", c.text}}}}};
        const auto back = records_from_column(records_column(records));
        // A column that cannot be read gives an empty list and no error, so the size has to be
        // checked before the first record is used.
        ASSERT_EQ(back.size(), 1u);
        const auto& ops = std::get<undo::Batch>(back[0].undo).ops;
        EXPECT_EQ(undo_path_bytes(std::get<undo::Remove>(ops[0]).path), c.bytes);
        EXPECT_EQ(undo_path_bytes(std::get<undo::Move>(ops[1]).to), c.bytes);
    }
    // A row stored before, with U+FFFD in place of a lost byte, reads as it was.
    const auto old = records_from_column(R"([{"action":"Convert","from":"/a.png","to":"/caf\uFFFD.jpg",)"
                                         R"("undo":{"type":"Remove","path":"/caf\uFFFD.jpg"}}])");
    ASSERT_EQ(old.size(), 1u);
    // U+FFFD is a valid character without a NUL mark, so it comes out as its own three bytes. The
    // byte it once replaced is not recovered.
    EXPECT_EQ(undo_path_bytes(std::get<undo::Remove>(old[0].undo).path), "/caf\xef\xbf\xbd.jpg");
}

// The order of operations and the nesting must survive, and so must odd but legal values. An empty
// batch, a batch holding a single None and an empty path each come back as themselves and are not
// simplified.
TEST(HistoryUndo, RoundTripsNestedAndUnusualBatches) {
    const UndoOp ops[] = {
        undo::Batch{{undo::Batch{{undo::Move{"/a", "/b"}, undo::None{}}}, undo::Untag{"/c", {"x", "y"}}}},
        undo::Batch{},
        undo::Batch{{undo::None{}}},
        undo::Untag{"", {}},
    };
    for (const auto& op : ops)
        expect_round_trip(op);
}

TEST(HistoryUndo, ReadingAcceptsAndRefuses) {
    // `{}` is a placeholder that unknown_of fills with the refused name. The variants are listed
    // in the order that numeric tags count them, from 0 for Move to 4 for None.
    const std::string unknown = "unknown variant `{}`, expected one of `Move`, `Remove`, `Untag`, `Batch`, `None`";
    auto unknown_of = [&](std::string name) {
        auto s = unknown;
        s.replace(s.find("{}"), 2, name);
        return s;
    };
    // The tag may stand anywhere in the object, and keys that belong to other variants are
    // ignored. Operations inside a batch accept numeric tags on both paths, although a top-level
    // numeric tag in a text is refused. In the array form the tag comes first and is not counted:
    // `["Move", "/y"]` has two elements but is reported as length 1, since one field followed the
    // tag.
    expect_messages<UndoOp>({
        {R"({"from":"/y","to":"/x","type":"Move"})", "ok", "ok"},
        {R"({"type":"None","path":"/p","ops":5})", "ok", "ok"},
        {R"({"type":"Remove","path":"/y","from":"/a","tags":[1]})", "ok", "ok"},
        {R"({"path":"/y"})", "missing field `type`", "missing field `type`"},
        {R"({"type":"Move","type":"Move","from":"a","to":"b"})", "duplicate field `type`", "duplicate field `type`"},
        {R"({"type":"Copy"})", unknown_of("Copy"), unknown_of("Copy")},
        {R"({"type":"move","from":"a","to":"b"})", unknown_of("move"), unknown_of("move")},
        // A numeric tag is only taken from a buffered value.
        {R"({"type":0,"from":"a","to":"b"})", "invalid type: integer `0`, expected variant identifier", "ok"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier",
         "invalid type: integer `-1`, expected variant identifier"},
        {R"({"type":1.0,"path":"a"})", "invalid type: floating point `1.0`, expected variant identifier",
         "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"type":"Batch","ops":[{"type":0,"from":"/z","to":"/y"},{"type":4}]})", "ok", "ok"},
        {R"({"type":"Batch","ops":[{"type":5}]})", "invalid value: integer `5`, expected variant index 0 <= i < 5",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"type":"Move"})", "missing field `from`", "missing field `from`"},
        {R"({"type":"Move","from":"/y"})", "missing field `to`", "missing field `to`"},
        {R"({"type":"Untag","path":"/x"})", "missing field `tags`", "missing field `tags`"},
        {R"({"type":"Batch"})", "missing field `ops`", "missing field `ops`"},
        {R"({"type":"Remove","path":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"type":"Remove","path":"a","path":"b"})", "duplicate field `path`", "duplicate field `path`"},
        {R"({"type":"Batch","ops":{}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {R"({"type":"Untag","path":"/x","tags":[1]})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string"},
        {R"(["Move", "/y", "/x"])", "ok", "ok"},
        {R"(["Move", "/y"])", "invalid length 1, expected struct variant UndoOp::Move with 2 elements",
         "invalid length 1, expected struct variant UndoOp::Move with 2 elements"},
        {R"(["Move", "/y", "/x", "/z"])", "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence"},
        {R"(["Remove"])", "invalid length 0, expected struct variant UndoOp::Remove with 1 element",
         "invalid length 0, expected struct variant UndoOp::Remove with 1 element"},
        {R"(["Batch",[],[]])", "invalid length 2, expected 1 element in sequence",
         "invalid length 2, expected 1 element in sequence"},
        {R"(["None"])", "ok", "ok"},
        {R"(["None", 1])", "invalid length 1, expected 0 elements in sequence",
         "invalid length 1, expected 0 elements in sequence"},
        {"[]", "missing field `type`", "missing field `type`"},
        {"null", "invalid type: null, expected internally tagged enum UndoOp",
         "invalid type: null, expected internally tagged enum UndoOp"},
        {R"("Move")", "invalid type: string \"Move\", expected internally tagged enum UndoOp",
         "invalid type: string \"Move\", expected internally tagged enum UndoOp"},
        {"7", "invalid type: integer `7`, expected internally tagged enum UndoOp",
         "invalid type: integer `7`, expected internally tagged enum UndoOp"},
    });
    // The rows marked "ok" do not show what was read. Here the array elements after the tag must
    // fill `from` and then `to`.
    auto move = json::from_text<UndoOp>(R"(["Move", "/y", "/x"])");
    ASSERT_TRUE(move);
    EXPECT_EQ(*move, UndoOp(undo::Move{"/y", "/x"}));
    // `ops` comes before `type`, so its content must be held until the variant is known. Tag 0
    // gives Move and tag 4 gives None.
    auto batch = json::from_text<UndoOp>(R"({"ops":[{"type":0,"from":"/z","to":"/y"},{"type":4}],"type":"Batch"})");
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, UndoOp(undo::Batch{{undo::Move{"/z", "/y"}, undo::None{}}}));
    // The foreign keys are dropped without a look at their types: `tags` holds a number, which an
    // Untag would refuse.
    auto remove = json::from_text<UndoOp>(R"({"type":"Remove","path":"/y","from":"/a","tags":[1]})");
    ASSERT_TRUE(remove);
    EXPECT_EQ(*remove, UndoOp(undo::Remove{"/y"}));
}

// Only the presence of a position is checked, not its value, so these cases say nothing about how
// positions are counted.
TEST(HistoryUndo, PositionsOfMessages) {
    // The tag read from text carries its own position.
    auto tag = json::from_text<UndoOp>(R"({"type":"Copy"})");
    ASSERT_FALSE(tag);
    EXPECT_TRUE(tag.error().position.has_value());
    // A buffered field error takes the position of the record around it.
    auto inner = json::from_text<ActionRecord>(R"({"action":"Move","undo":{"type":"Move"}})");
    ASSERT_FALSE(inner);
    // `text` is the message without its position, which the error keeps in a separate member.
    EXPECT_EQ(inner.error().text, "missing field `from`");
    EXPECT_TRUE(inner.error().position.has_value());
}

TEST(HistoryUndo, BatchesNestWithinTheDepthAllowance) {
    // Each batch opens its object and its `ops` array: 63 levels fit in 127.
    auto nested = [](int depth) {
        // Starts with an empty batch as level one, and each pass wraps the result in one more. The
        // loop therefore runs depth - 1 times.
        UndoOp op = undo::Batch{};
        for (int i = 1; i < depth; ++i)
            op = undo::Batch{{op}};
        return json::to_compact(op);
    };
    // 63 levels open 126 objects and arrays, which stays within 127. 64 levels would open 128 and
    // must be refused with an error.
    auto fits = json::from_text<UndoOp>(nested(63));
    EXPECT_TRUE(fits) << fits.error().to_string();
    auto too_deep = json::from_text<UndoOp>(nested(64));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().text, "recursion limit exceeded");
}

// ---------------------------------------------------------------- history

TEST(HistoryRecord, ActionRecordInBothLayouts) {
    EXPECT_EQ(
        json::to_compact(sample_record()),
        R"({"action":"Move","from":"/home/user/a.pdf","to":"/home/user/Documents/a.pdf","undo":{"type":"None"}})");
    EXPECT_EQ(json::to_indented(sample_record()),
              "{\n"
              "  \"action\": \"Move\",\n"
              "  \"from\": \"/home/user/a.pdf\",\n"
              "  \"to\": \"/home/user/Documents/a.pdf\",\n"
              "  \"undo\": {\n"
              "    \"type\": \"None\"\n"
              "  }\n"
              "}");
    expect_round_trip(sample_record());
    // With neither path given, both are written as null and must come back as no value.
    expect_round_trip(ActionRecord{"Tag", std::nullopt, std::nullopt, undo::Untag{"/x", {"a"}}});
}

// In an object `from` and `to` may be left out, but the array form has no way to skip a place:
// `["Move",null,null]` fails with length 3 because the undo is missing. The undo inside an array
// may itself be in array form, as `["None"]`.
TEST(HistoryRecord, ActionRecordReading) {
    expect_messages<ActionRecord>({
        {R"({"undo":{"type":"None"},"action":"Notify"})", "ok", "ok"},
        {R"({"action":"Move","from":"/a","to":"/b"})", "missing field `undo`", "missing field `undo`"},
        {R"({"from":"/a","undo":{"type":"None"}})", "missing field `action`", "missing field `action`"},
        {R"("x")", "invalid type: string \"x\", expected struct ActionRecord",
         "invalid type: string \"x\", expected struct ActionRecord"},
        {R"(["Move",null,null])", "invalid length 3, expected struct ActionRecord with 4 elements",
         "invalid length 3, expected struct ActionRecord with 4 elements"},
        {R"(["Move"])", "invalid length 1, expected struct ActionRecord with 4 elements",
         "invalid length 1, expected struct ActionRecord with 4 elements"},
        {R"(["Move",null,"/b",["None"]])", "ok", "ok"},
    });
    auto bare = json::from_text<ActionRecord>(R"({"undo":{"type":"None"},"action":"Notify"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->from, std::nullopt);
    EXPECT_EQ(bare->to, std::nullopt);
    // Reading and writing back does not give the same text here: the paths that were left out
    // return as explicit nulls.
    EXPECT_EQ(json::to_compact(*bare), R"({"action":"Notify","from":null,"to":null,"undo":{"type":"None"}})");
}

TEST(HistoryRecord, EntryWritesTwelveKeysInOrder) {
    auto e = sample_entry();
    EXPECT_EQ(json::to_compact(e),
              R"({"run_id":"6f1c2a9e-3b7d-4c1e-9a55-0d2f7e8b1c44","batch_id":"b","rule_id":"r1",)"
              R"("rule_name":"Sort \"PDFs\"\t/é","file":"/home/user/a.pdf","at_unix":-5,"status":"error",)"
              R"("error":"move failed","undone":true,"simulated":false,"tags":["red","blue","red"],"records":[)"
              R"({"action":"Move","from":"/home/user/a.pdf","to":"/home/user/Documents/a.pdf","undo":{"type":"None"}},)"
              R"({"action":"Tag","from":"/x","to":null,"undo":{"type":"Untag","path":"/x","tags":["red"]}},)"
              R"({"action":"Copy","from":null,"to":null,"undo":{"type":"Batch","ops":[{"type":"Remove","path":"/y"},)"
              R"({"type":"Move","from":"/t/y","to":"/y"}]}}]})");
    expect_round_trip(e);
    // Turns the status, the error and the simulated flag around and empties the records, so the
    // second round trip covers the opposite values. The list below adds a default-built entry.
    e.status = RunStatus::Ok;
    e.error.reset();
    e.simulated = true;
    e.records.clear();
    expect_round_trip(e);
    expect_round_trip(std::vector<HistoryEntry>{sample_entry(), HistoryEntry{}});
}

namespace {
// A run "r" of rule "i" ("n") on "/f" at `at_unix`, with nothing else.
HistoryEntry plain_entry(std::int64_t at_unix) {
    // `batch_id`, `status` and the flags are left at their defaults, and the expected texts below
    // rely on that: an empty string, "ok" and false.
    HistoryEntry e;
    e.run_id = "r";
    e.rule_id = "i";
    e.rule_name = "n";
    e.file = "/f";
    e.at_unix = at_unix;
    return e;
}
}  // namespace

// What keeps a run's undo from going through whole is said only in an
// answer that has it: an entry without it is written as it always was.
TEST(HistoryRecord, EntryUndoSnagsOnlyWhenTold) {
    HistoryEntry e = plain_entry(1);
    // The closing brace is missing on purpose, so that each case can append its own keys before
    // closing the object.
    const std::string base =
        R"({"run_id":"r","batch_id":"","rule_id":"i","rule_name":"n","file":"/f","at_unix":1,"status":"ok",)"
        R"("error":null,"undone":false,"simulated":false,"tags":[],"records":[])";
    EXPECT_EQ(json::to_compact(e), base + "}");
    e.undo_snags = std::vector<UndoSnag>{{"r", "/f", "gone", true}, {"r", "/g", "trash_emptied", true}};
    EXPECT_EQ(json::to_compact(e), base + R"(,"undo_snags":[{"run_id":"r","file":"/f","reason":"gone","settled":true},)"
                                          R"({"run_id":"r","file":"/g","reason":"trash_emptied","settled":true}]})");
    expect_round_trip(e);
    // Null is accepted and means the same as a missing key, even though the writer never produces
    // it for this field.
    auto read = json::from_text<HistoryEntry>(base + R"(,"undo_snags":null})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->undo_snags, std::nullopt);
    // How the undo stands and what an undo left, each only when it says something.
    e.undo_snags.reset();
    // The three keys follow `records` in a fixed order, and each appears only when it is set.
    e.undo_partial = true;
    e.not_put_back = std::vector<UndoSnag>{{"r", "/x", "gone", true}};
    e.destination_gone = true;
    EXPECT_EQ(json::to_compact(e),
              base +
                  R"(,"undo_partial":true,"not_put_back":[{"run_id":"r","file":"/x","reason":"gone","settled":true}],)"
                  R"("destination_gone":true})");
    expect_round_trip(e);
    // A batch's whole size, only in an answer that has it.
    e = plain_entry(1);
    e.batch_runs = 3000;
    EXPECT_EQ(json::to_compact(e), base + R"(,"batch_runs":3000})");
    expect_round_trip(e);
}

// What undos left of a run, as the history database keeps it beside the run.
TEST(HistoryRecord, UndoLeftColumn) {
    const std::vector<UndoSnag> parts{{"r", "/home/u/photo.xmp", "gone", true}};
    EXPECT_EQ(undo_left_column(parts), R"([{"run_id":"r","file":"/home/u/photo.xmp","reason":"gone","settled":true}])");
    EXPECT_EQ(undo_left_from_column(undo_left_column(parts)), parts);
    // An unreadable text and a stored empty list give the same result, so a caller cannot tell
    // damage from "nothing was left".
    EXPECT_EQ(undo_left_from_column("not json"), std::vector<UndoSnag>{});
    EXPECT_EQ(undo_left_from_column("[]"), std::vector<UndoSnag>{});
}

TEST(HistoryRecord, EntryIndentedLayout) {
    HistoryEntry e = plain_entry(7);
    // The undo is the reverse of the action: the file went from /f to /t/f, so the undo moves it
    // from /t/f back to /f.
    e.records = {{"Delete", "/f", "/t/f", undo::Move{"/t/f", "/f"}}};
    EXPECT_EQ(json::to_indented(e),
              "{\n"
              "  \"run_id\": \"r\",\n"
              "  \"batch_id\": \"\",\n"
              "  \"rule_id\": \"i\",\n"
              "  \"rule_name\": \"n\",\n"
              "  \"file\": \"/f\",\n"
              "  \"at_unix\": 7,\n"
              "  \"status\": \"ok\",\n"
              "  \"error\": null,\n"
              "  \"undone\": false,\n"
              "  \"simulated\": false,\n"
              "  \"tags\": [],\n"
              "  \"records\": [\n"
              "    {\n"
              "      \"action\": \"Delete\",\n"
              "      \"from\": \"/f\",\n"
              "      \"to\": \"/t/f\",\n"
              "      \"undo\": {\n"
              "        \"type\": \"Move\",\n"
              "        \"from\": \"/t/f\",\n"
              "        \"to\": \"/f\"\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(HistoryRecord, EntryDefaultsAndRefusals) {
    // The outer braces are left off so that rows can add keys. `batch_id`, `error`, `simulated`
    // and `tags` are missing, the four that an entry can be read without.
    const std::string base =
        R"("run_id":"r","rule_id":"i","rule_name":"n","file":"/f","at_unix":1,"status":"ok","undone":false,"records":[])";
    // For `batch_id`, `simulated` and `tags` a missing key gives the default, but an explicit null
    // is refused. `error` does take null: the row that repeats it fails only because the key
    // appears twice.
    expect_messages<HistoryEntry>({
        {"{" + base + "}", "ok", "ok"},
        {"{" + base + R"(,"batch_id":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"{" + base + R"(,"simulated":null})", "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
        {"{" + base + R"(,"tags":null})", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {R"({"rule_id":"i","rule_name":"n","file":"/f","at_unix":1,"status":"ok","undone":false})",
         "missing field `run_id`", "missing field `run_id`"},
        {"{" + base + R"(,"error":null,"error":"x"})", "duplicate field `error`", "duplicate field `error`"},
        {R"({"run_id":"r","rule_id":"i","rule_name":"n","file":"/f","at_unix":1,"status":"ok","undone":false,"records":{}})",
         "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
        {"7", "invalid type: integer `7`, expected struct HistoryEntry",
         "invalid type: integer `7`, expected struct HistoryEntry"},
    });
    auto e = json::from_text<HistoryEntry>("{" + base + "}");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->batch_id, "");
    EXPECT_FALSE(e->simulated);
    EXPECT_TRUE(e->tags.empty());
    EXPECT_EQ(e->error, std::nullopt);
    // The defaults are written out in full, so an entry read from a shorter text gains the four
    // missing keys when it is written again.
    EXPECT_EQ(json::to_compact(*e),
              R"({"run_id":"r","batch_id":"","rule_id":"i","rule_name":"n","file":"/f","at_unix":1,"status":"ok",)"
              R"("error":null,"undone":false,"simulated":false,"tags":[],"records":[]})");
}

TEST(HistoryRecord, EntryArrayFormLengths) {
    const char* elements[] = {R"("r")",  R"("b")", R"("i")", R"("n")", R"("/f")",  "1",
                              R"("ok")", "null",   "false",  "true",   R"(["t"])", "[]"};
    // The number names the first required field without an element.
    const std::size_t reported[] = {0, 2, 2, 3, 4, 5, 6, 7, 8, 11, 11, 11};
    // With one element, `batch_id` (place 1) falls back to its default, so the number reported is
    // 2, for `rule_id`. With seven, it is 7: `error` can be left out of an object but not of the
    // array form. With nine, `simulated` and `tags` fall back and `records` is reported as 11.
    for (std::size_t n = 0; n <= 12; ++n) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i)
            text += (i ? "," : "") + std::string(elements[i]);
        text += "]";
        // Twelve elements are the accepted form. The choice is made before `reported` is read,
        // since that table has entries only for 0 to 11.
        std::string expected = n == 12 ? "ok"
                                       : "invalid length " + std::to_string(reported[n]) +
                                             ", expected struct HistoryEntry with 12 elements";
        for (auto p : {InputPath::Text, InputPath::Buffered}) {
            EXPECT_EQ(message_via<HistoryEntry>(p, text), expected) << path_name(p) << ": " << text;
        }
    }
}

// What keeps an undo from going through whole is a key of the history's
// answer only: the array form is still the twelve elements, and a
// thirteenth is refused as a surplus element, never read as that key.
TEST(HistoryRecord, EntryArrayFormKeepsTwelveElements) {
    const std::string text =
        R"(["r","b","i","n","/f",1,"ok",null,false,true,["t"],[],[{"run_id":"r","file":"/f","reason":"gone","settled":true}]])";
    EXPECT_EQ(message_via<HistoryEntry>(InputPath::Buffered, text),
              "invalid length 13, expected 12 elements in sequence");
    const auto text_path = message_via<HistoryEntry>(InputPath::Text, text);
    // The text reader stops after its twelfth element and meets the comma, so it cannot give a
    // length. Searching from position 0 checks only how the message begins.
    EXPECT_EQ(text_path.rfind("trailing characters", 0), 0u) << text_path;
}

// A status is either a bare name or an object with that name as its single key and an empty value.
// Names are matched exactly, so "OK" and "Error" are refused. The paths differ on `{"error":{}}`:
// buffered reading takes an empty map as the empty value, text reading does not.
TEST(HistoryRecord, RunStatusForms) {
    expect_messages<RunStatus>({
        {R"("ok")", "ok", "ok"},
        {R"({"error":null})", "ok", "ok"},
        {R"({"error":{}})", "invalid type: map, expected unit", "ok"},
        {R"("OK")", "unknown variant `OK`, expected `ok` or `error`", "unknown variant `OK`, expected `ok` or `error`"},
        {R"("Error")", "unknown variant `Error`, expected `ok` or `error`",
         "unknown variant `Error`, expected `ok` or `error`"},
        {"5", "expected value", "invalid type: integer `5`, expected string or map"},
        {"null", "expected value", "invalid type: null, expected string or map"},
        {"{}", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"ok":null,"error":null})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"ok":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
    });
    auto e = json::from_text<RunStatus>(R"({"error":null})");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, RunStatus::Error);
    // The writer uses the bare name in both cases, so the object form is only ever read.
    EXPECT_EQ(json::to_compact(RunStatus::Ok), R"("ok")");
    EXPECT_EQ(json::to_compact(RunStatus::Error), R"("error")");
}

TEST(HistoryRecord, DatabaseColumns) {
    std::vector<ActionRecord> shadow = {
        {"Move", "/home/user/Downloads/a.pdf", "/home/user/Documents/a.pdf", undo::None{}}};
    const std::string column =
        R"([{"action":"Move","from":"/home/user/Downloads/a.pdf","to":"/home/user/Documents/a.pdf","undo":{"type":"None"}}])";
    EXPECT_EQ(records_column(shadow), column);
    EXPECT_EQ(records_from_column(column), shadow);
    EXPECT_EQ(records_column({}), "[]");
    // The sample records bring nested undo operations and missing paths through the column, which
    // the single record above does not.
    EXPECT_EQ(records_from_column(records_column(sample_entry().records)), sample_entry().records);
    // A damaged column reads as no records instead of failing the row.
    for (const char* bad : {"[]", "", "not json", R"([{"action":"Move"}])", "[] x", "{}"}) {
        EXPECT_TRUE(records_from_column(bad).empty()) << bad;
    }

    EXPECT_EQ(tags_column({"a", "b"}), R"(["a","b"])");
    EXPECT_EQ(tags_column({}), "[]");
    EXPECT_EQ(tags_from_column(std::string_view(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
    // The tags column may hold no value at all, which reads as no tags, just like a text that
    // cannot be read.
    EXPECT_TRUE(tags_from_column(std::nullopt).empty());
    EXPECT_TRUE(tags_from_column(std::string_view("[1]")).empty());
    EXPECT_TRUE(tags_from_column(std::string_view("")).empty());

    // The column holds the plain word, without the quotes that the JSON form of the same status
    // has.
    EXPECT_EQ(status_column(RunStatus::Ok), "ok");
    EXPECT_EQ(status_column(RunStatus::Error), "error");
    EXPECT_EQ(status_from_column("ok"), RunStatus::Ok);
    // Only the exact text "ok" reads as success. Another case, a trailing space or an empty text
    // gives Error, so a damaged status is never shown as a run that went well.
    for (const char* other : {"error", "Ok", "", "ok "})
        EXPECT_EQ(status_from_column(other), RunStatus::Error) << other;
}
