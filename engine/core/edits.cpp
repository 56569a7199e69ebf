// Rule list edits and setting changes, and the settings file they are saved
// to. Every change holds `settings_mu_` from its change in memory until the
// file is written, so two edits from different connections are saved one
// after the other and the later state is the one that stays on disk.
#include <algorithm>
#include <ctime>
#include <limits>
#include <type_traits>

#include "engine/state/config.hpp"
#include "engine/core/engine.hpp"
#include "base/uuid.hpp"
#include "base/log.hpp"

namespace quarrin::engine {

namespace req = protocol::request;
namespace resp = protocol::response;

namespace {

void give_id(protocol::Rule& rule) {
    if (rule.id.empty()) rule.id = base::new_uuid_v4();
}

// What follows a rule edit once the file holds it.
void rewatch_and_announce(Engine& engine) {
    engine.reconcile_watch();
    engine.emit(protocol::event::RulesChanged{});
}

}  // namespace

// ------------------------------------------------------------ saving

std::expected<void, std::string> Engine::save_settings_locked() {
    config::Settings settings;
    settings.schema_version = config::kSchemaVersion;
    {
        std::shared_lock rules_lock(rules_mu_);
        settings.rules = rules_;
        settings.paused = paused_.load();
        std::shared_lock globs_lock(ignore_globs_mu_);
        settings.ignore_globs = ignore_globs_;
        if (!trash_is_default_.load()) {
            std::shared_lock trash_lock(trash_mu_);
            settings.trash = trash_;
        }
    }
    if (before_save_for_test_) before_save_for_test_();
    auto saved = settings.save(data_dir_ / "settings.json");
    if (!saved) {
        log::warn("engine", "failed to save settings: {}", saved.error().message);
        return std::unexpected(saved.error().message);
    }
    return {};
}

void Engine::persist() {
    std::lock_guard settings_lock(settings_mu_);
    (void)save_settings_locked();
}

void Engine::after_rules_changed() {
    persist();
    rewatch_and_announce(*this);
}

// ------------------------------------------------------------ rule edits

void Engine::create_rule(protocol::Rule rule) {
    give_id(rule);
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            std::unique_lock lock(rules_mu_);
            rules_.push_back(std::move(rule));
        }
        (void)save_settings_locked();
    }
    rewatch_and_announce(*this);
}

void Engine::install_gallery_rule(const std::string& gallery_id, protocol::Rule rule) {
    give_id(rule);
    const std::string rule_id = rule.id;
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            std::unique_lock lock(rules_mu_);
            rules_.push_back(std::move(rule));
        }
        (void)save_settings_locked();
    }
    {
        // The ledger only marks the gallery card as installed; the rule
        // stands without it. Taken outside the settings lock so that a long
        // database statement never holds up other edits.
        std::lock_guard store_lock(store_mu_);
        (void)store_.record_gallery_install(gallery_id, rule_id, static_cast<std::int64_t>(std::time(nullptr)));
    }
    rewatch_and_announce(*this);
}

std::expected<void, std::string> Engine::update_rule(protocol::Rule rule) {
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            std::unique_lock lock(rules_mu_);
            auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r.id == rule.id; });
            if (it == rules_.end()) return std::unexpected(std::string("rule not found"));
            *it = std::move(rule);
        }
        (void)save_settings_locked();
    }
    rewatch_and_announce(*this);
    return {};
}

void Engine::delete_rule(const std::string& id) {
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            std::unique_lock lock(rules_mu_);
            std::erase_if(rules_, [&](const auto& r) { return r.id == id; });
        }
        {
            std::lock_guard lock(last_interval_run_mu_);
            last_interval_run_.erase(id);
        }
        {
            std::lock_guard lock(last_daily_run_mu_);
            last_daily_run_.erase(id);
        }
        (void)save_settings_locked();
    }
    {
        std::lock_guard store_lock(store_mu_);
        (void)store_.remove_gallery_install_by_rule(id);
    }
    rewatch_and_announce(*this);
}

void Engine::set_rule_enabled(const std::string& id, bool enabled) {
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            std::unique_lock lock(rules_mu_);
            auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r.id == id; });
            if (it != rules_.end()) it->enabled = enabled;
        }
        (void)save_settings_locked();
    }
    rewatch_and_announce(*this);
}

void Engine::reorder_rules(const std::vector<std::string>& ids) {
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            std::unique_lock lock(rules_mu_);
            // The first position of each identifier; rules not named follow
            // every named one, in their old order.
            const auto key = [&](const protocol::Rule& r) {
                auto it = std::find(ids.begin(), ids.end(), r.id);
                return static_cast<std::size_t>(it - ids.begin());
            };
            std::stable_sort(rules_.begin(), rules_.end(),
                             [&](const auto& a, const auto& b) { return key(a) < key(b); });
        }
        (void)save_settings_locked();
    }
    emit(protocol::event::RulesChanged{});
}

// ------------------------------------------------------------ settings

void Engine::set_paused(bool paused) {
    {
        std::lock_guard settings_lock(settings_mu_);
        paused_.store(paused);
        (void)save_settings_locked();
    }
    emit(protocol::event::StatusChanged{});
}

void Engine::set_ignore_globs(std::vector<std::string> globs) {
    GlobSet compiled = compile_globs(globs);
    std::lock_guard settings_lock(settings_mu_);
    {
        std::unique_lock lock(ignore_set_mu_);
        ignore_set_ = std::move(compiled);
    }
    {
        std::unique_lock lock(ignore_globs_mu_);
        ignore_globs_ = std::move(globs);
    }
    (void)save_settings_locked();
}

std::expected<void, std::string> Engine::set_trash_config(protocol::TrashConfig config) {
    {
        std::lock_guard settings_lock(settings_mu_);
        protocol::TrashConfig before;
        {
            std::unique_lock lock(trash_mu_);
            before = trash_;
            trash_ = config;
        }
        const bool was_default = trash_is_default_.exchange(false);
        if (auto saved = save_settings_locked(); !saved) {
            // Limits the user was told failed must not prune the trash.
            {
                std::unique_lock lock(trash_mu_);
                trash_ = before;
            }
            trash_is_default_.store(was_default);
            return std::unexpected("failed to save settings: " + saved.error());
        }
    }
    prune_trash();
    return {};
}

}  // namespace quarrin::engine
