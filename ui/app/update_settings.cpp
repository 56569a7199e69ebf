// The update endpoint and public key of the build; never taken from the page,
// the network or the environment.
#include "ui/app/update_settings.hpp"

#include "ui/app/context.hpp"

namespace quarrin::ui::app {

UpdateSettings update_settings() {
    return {std::string(context::updater_endpoint), std::string(context::updater_pubkey), false, {}};
}

}  // namespace quarrin::ui::app
