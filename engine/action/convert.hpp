// Convert: decodes an image and writes it again, in the format of another
// extension, beside the source.
#pragma once

#include <string>
#include <string_view>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

class Convert final : public Action {
public:
    explicit Convert(std::string to_format) : to_format_(std::move(to_format)) {}

    // The source path with its last extension replaced by `to_format`
    // (leading dots ignored; an empty one removes the extension).
    static fs::path output_path(const fs::path& file, std::string_view to_format);

    std::string kind() const override { return "Convert"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy policy,
                                        const ActionEnv& env) const override;
    bool rebases_path() const override { return true; }
    bool applies_to(const fs::path& file) const override {
        return ext_in(file, {"jpg", "jpeg", "png", "webp", "bmp", "gif", "tiff", "tif", "heic", "avif", "ico"});
    }

private:
    std::string to_format_;
};

}  // namespace quarrin::engine::action
