// A PageEvents receiver that records what it hears, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/PageEvents.h"

namespace lomvex::test {

// Keeps two public logs that a test reads directly. accountReported goes only to `reported`. Every
// other callback appends one Heard entry to `heard`, in the order it arrives. Neither log is
// locked.
class RecordingPageEvents : public PageEvents {
public:
    struct Heard {
        std::string event;                   // the method's name, for example "orderCreated"
        Json argument;                       // its object argument; null for none
        // Filled only on loginSucceeded's entries; record() leaves it empty for every other event.
        std::optional<PageAccount> account;  // loginSucceeded's account
    };
    std::vector<Heard> heard;
    std::vector<PageAccount> reported;  // accountReported, in order

    void accountReported(const PageAccount& account) override { reported.push_back(account); }

    // Builds its entry here rather than through record(), which always leaves the account empty.
    void loginSucceeded(const std::optional<PageAccount>& account, const Json& message) override {
        heard.push_back({"loginSucceeded", message, account});
    }
    void loginFailed(const Json& message) override { record("loginFailed", message); }
    void orderCreated(const Json& order) override { record("orderCreated", order); }
    void exitRequested() override { record("exitRequested"); }
    void floatViewRequested(const Json& flag) override { record("floatViewRequested", flag); }
    void loginPageSizeRequested() override { record("loginPageSizeRequested"); }
    void loginPageHideRequested() override { record("loginPageHideRequested"); }
    void reloginRequested() override { record("reloginRequested"); }
    void popUpScheduled(const Json& schedule) override { record("popUpScheduled", schedule); }
    void rechargePageClosed() override { record("rechargePageClosed"); }
    void rechargeSucceeded(const Json& message) override { record("rechargeSucceeded", message); }
    void rechargeFailed() override { record("rechargeFailed"); }
    void accountChangeRequested() override { record("accountChangeRequested"); }

private:
    // The argument defaults to JSON null, so an event with no argument compares equal to a null
    // expectation in a test's table.
    void record(const char* event, const Json& argument = nullptr) {
        heard.push_back({event, argument, std::nullopt});
    }
};

}  // namespace lomvex::test
