// The Tag action: what it adds, what it records for undo, and that it never
// replaces tags it could not read.
#include "engine/action/tag.hpp"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
namespace tagstore = quarrin::engine::tagstore;
using proto::ConflictPolicy;
using Tags = std::vector<std::string>;

// Attribute calls on a map, so that a read can be made to fail.
struct FakeAttributes {
    std::map<std::string, std::string> values;  // path + "\n" + name
    int get_error = 0;                          // errno for reading the tags attribute
    int tag_writes = 0;
    tagstore::DeviceCache cache;

    tagstore::Backend backend() {
        tagstore::XattrOps ops;
        ops.get = [this](const fs::path& p, const char* name) -> std::expected<std::string, int> {
            if (get_error != 0 && std::string(name) == tagstore::kTagsAttr) return std::unexpected(get_error);
            auto it = values.find(p.string() + "\n" + name);
            if (it == values.end()) return std::unexpected(ENODATA);
            return it->second;
        };
        ops.set = [this](const fs::path& p, const char* name, std::string_view v) -> std::expected<void, int> {
            if (std::string(name) == tagstore::kTagsAttr) ++tag_writes;
            values[p.string() + "\n" + name] = std::string(v);
            return {};
        };
        ops.remove = [this](const fs::path& p, const char* name) -> std::expected<void, int> {
            if (values.erase(p.string() + "\n" + name) == 0) return std::unexpected(ENODATA);
            return {};
        };
        return tagstore::Backend{ops, &cache};
    }
};

class TagAction : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/quarrin-tag-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        file_ = root_ / "report.pdf";
        std::ofstream(file_) << "pdf";
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, file_;
    qa::ActionEnv env_;
};

TEST_F(TagAction, PlanListsEveryConfiguredTag) {
    qa::Tag action({"b", "c"});
    EXPECT_EQ(action.kind(), "Tag");
    auto planned = action.plan(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(planned);
    EXPECT_EQ(*planned, (proto::PlanStep{file_.string(), "Tag", "tag [b, c]", file_.string(), file_.string(), false}));
}

TEST_F(TagAction, AddsOnlyMissingTagsAndRecordsThem) {
    struct Case {
        const char* name;
        Tags existing;
        Tags configured;
        Tags stored;  // the list handed to the store; empty: nothing written
        std::optional<Tags> untag;
    };
    const std::vector<Case> cases{
        {"adds_missing", {"a", "b"}, {"b", "c"}, {"a", "b", "c"}, Tags{"c"}},
        {"all_present", {"a", "b"}, {"b", "a"}, {}, std::nullopt},
        {"case_sensitive", {"work"}, {"Work", "work"}, {"work", "Work"}, Tags{"Work"}},
        {"repeats_kept", {}, {"x", "x"}, {"x", "x"}, Tags{"x", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAttributes attrs;
        if (!c.existing.empty())
            attrs.values[file_.string() + "\n" + tagstore::kTagsAttr] = tagstore::native::encode(c.existing);
        const auto backend = attrs.backend();
        auto done = qa::Tag(c.configured, backend).execute(file_, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        const proto::UndoOp undo =
            c.untag ? proto::UndoOp{proto::undo::Untag{file_.string(), *c.untag}} : proto::UndoOp{proto::undo::None{}};
        EXPECT_EQ(done->record, (proto::ActionRecord{"Tag", file_.string(), file_.string(), undo}));
        EXPECT_EQ(done->path, file_);
        EXPECT_EQ(attrs.tag_writes, c.stored.empty() ? 0 : 1);
        if (!c.stored.empty()) {
            EXPECT_EQ(attrs.values[file_.string() + "\n" + tagstore::kTagsAttr], tagstore::native::encode(c.stored));
        }
    }
}

TEST_F(TagAction, TagsARealFile) {
    ASSERT_TRUE(tagstore::imp::write(file_, {"a", "b"}));
    auto done = qa::Tag({"b", "c"}).execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->record.undo, (proto::UndoOp{proto::undo::Untag{file_.string(), {"c"}}}));
    EXPECT_EQ(tagstore::imp::read(file_), (Tags{"a", "b", "c"}));
}

// Tags that exist but cannot be read would be lost by writing the list back.
TEST_F(TagAction, NeverOverwritesTagsItCouldNotRead) {
    FakeAttributes attrs;
    attrs.values[file_.string() + "\n" + tagstore::kTagsAttr] = "precious";
    attrs.get_error = EIO;
    const auto backend = attrs.backend();
    auto done = qa::Tag({"new"}, backend).execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), ::testing::StartsWith("reading tags failed: "));
    EXPECT_EQ(attrs.tag_writes, 0);
    EXPECT_EQ(attrs.values[file_.string() + "\n" + tagstore::kTagsAttr], "precious");
}

}  // namespace
