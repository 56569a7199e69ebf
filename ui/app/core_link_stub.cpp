// Used only while the shell's logic is not part of the build: the page's own
// commands answer that they are not available, and nothing is supervised.
#include "ui/app/core_link.hpp"

namespace quarrin::ui::app {

namespace {

class StubCore final : public CoreLink {
public:
    bool dispatch(const std::string& cmd, const std::string&, Reply reply) override {
        reply(std::unexpected("Command " + cmd + " is not available in this build"));
        return true;
    }
    void start() override {}
    void set_paused(bool) override {}
};

}  // namespace

std::unique_ptr<CoreLink> make_core_link(CoreServices) {
    return std::make_unique<StubCore>();
}

}  // namespace quarrin::ui::app
