// Where updates come from and the key that checks them. The program's own
// build settings; a test build of the program links its own definition.
#pragma once

#include <string>

namespace quarrin::ui::app {

struct UpdateSettings {
    std::string endpoint;
    std::string public_key;
    bool plain_http_to_loopback = false;
    // Test builds only: the one certificate authority trusted (PEM file).
    std::string only_trusted_ca;
    // Test builds only: folders of the kernel's overflow user count as
    // root's, as root's own show in a test's user namespace.
    bool overflow_user_is_root = false;
};

UpdateSettings update_settings();

}  // namespace quarrin::ui::app
