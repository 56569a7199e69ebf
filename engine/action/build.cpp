// From a configured action to the object that plans and performs it.
#include "engine/action/action.hpp"
#include "engine/action/convert.hpp"
#include "engine/action/copy_to_clipboard.hpp"
#include "engine/action/delete.hpp"
#include "engine/action/extract.hpp"
#include "engine/action/link.hpp"
#include "engine/action/make_dir.hpp"
#include "engine/action/notify.hpp"
#include "engine/action/place.hpp"
#include "engine/action/remove_empty_dirs.hpp"
#include "engine/action/run_script.hpp"
#include "engine/action/tag.hpp"

namespace quarrin::engine::action {

// Each get_if yields null unless the spec holds that very kind, so at most one of the two applies.
// Kinds without a conflict field get Rename, which plan and execute may then ignore, as NoOp does.
protocol::ConflictPolicy conflict_policy_of(const protocol::ActionSpec& spec) {
    if (auto* p = std::get_if<protocol::action::Place>(&spec)) return p->conflict;
    if (auto* l = std::get_if<protocol::action::Link>(&spec)) return l->conflict;
    return protocol::ConflictPolicy::Rename;
}

std::unique_ptr<Action> build(const protocol::ActionSpec& spec) {
    namespace a = protocol::action;
    // The lambda is compiled once for each kind the variant can hold, and `if constexpr` drops the
    // branches that do not match. With a plain `if`, every branch would have to compile for every
    // kind, and `s.folder` would fail on a kind without that field. The cast at the end hands
    // std::visit the variant type itself rather than ActionSpec.
    return std::visit(
        [](const auto& s) -> std::unique_ptr<Action> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, a::Place>) {
                // The conflict policy is not part of the object, here or for Link:
                // conflict_policy_of reads it from the same spec, and it reaches plan and execute
                // as an argument.
                return std::make_unique<Place>(s.folder, s.name, s.keep_original, s.with_companions);
            } else if constexpr (std::is_same_v<S, a::Delete>) {
                return std::make_unique<Delete>();
            } else if constexpr (std::is_same_v<S, a::MakeDir>) {
                return std::make_unique<MakeDir>(s.path);
            } else if constexpr (std::is_same_v<S, a::Extract>) {
                return std::make_unique<Extract>(s.to);
            } else if constexpr (std::is_same_v<S, a::Convert>) {
                return std::make_unique<Convert>(s.to_format);
            } else if constexpr (std::is_same_v<S, a::RunScript>) {
                return std::make_unique<RunScript>(s.program, s.args, s.capture_output);
            } else if constexpr (std::is_same_v<S, a::RemoveEmptyDirs>) {
                return std::make_unique<RemoveEmptyDirs>(s.path);
            } else if constexpr (std::is_same_v<S, a::Tag>) {
                return std::make_unique<Tag>(s.tags);
            } else if constexpr (std::is_same_v<S, a::CopyToClipboard>) {
                return std::make_unique<CopyToClipboard>(s.content);
            } else if constexpr (std::is_same_v<S, a::Notify>) {
                return std::make_unique<Notify>(s.title, s.body);
            } else if constexpr (std::is_same_v<S, a::Link>) {
                return std::make_unique<Link>(s.folder, s.name, s.symbolic);
            } else {
                // Catches any kind not named above. A kind newly added to the variant therefore
                // compiles without a branch here, but is planned as skipped and never applies to a
                // file until it gets one.
                return std::make_unique<NoOp>();
            }
        },
        static_cast<const protocol::ActionSpec::variant&>(spec));
}

}  // namespace quarrin::engine::action
