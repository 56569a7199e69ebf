// The test build of the desktop program: a key made for the tests, the
// manifest's address and the one trusted certificate authority from the
// test, plain HTTP to loopback allowed, and root's folders known in the
// test's user namespace. Only the end-to-end test of self-update runs it.
#include <cstdlib>

#include "ui/app/update_settings.hpp"
#include "update_test_key.hpp"

namespace quarrin::ui::app {

UpdateSettings update_settings() {
    const char* endpoint = std::getenv("QUARRIN_TEST_UPDATER_ENDPOINT");
    const char* ca = std::getenv("QUARRIN_TEST_UPDATER_CA");
    return {endpoint ? endpoint : "", std::string(test_update_public_key), true, ca ? ca : "", true};
}

}  // namespace quarrin::ui::app
