/*
 * Drives the sandbox's web pages without a browser. When a page loads, or runs a call the page
 * layer can parse, the driver builds a JSON request and passes it to send, which queues it for one
 * worker thread. The worker posts each request in order with the httplib client, then hands the
 * answer back as a device task. That task lowers the unsettled count and runs the request's
 * callback, which may post a message back to the page. settled() turns true again only once every
 * request sent so far has had its task run.
 */
#include "SandboxPageDriver.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lomvex::sandbox {
namespace {

using Json = nlohmann::json;

// The value of query parameter `key` in `url`, percent escapes undone.
std::string queryValue(const std::string& url, const std::string& key) {
    // Without a '?' there is no query, and a missing key also gives an empty string, so callers
    // cannot tell a missing parameter from an empty one.
    auto question = url.find('?');
    if (question == std::string::npos) return {};
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(question + 1), params);
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

SandboxPageDriver::SandboxPageDriver(headless::Device& device, std::string baseUrl,
                                     std::string account, std::string password)
    : device_(device),
      baseUrl_(std::move(baseUrl)),
      account_(std::move(account)),
      password_(std::move(password)),
      client_(baseUrl_) {
    // Bounds the connect and each read, in seconds, so a silent backend cannot hold the only
    // worker forever.
    client_.set_connection_timeout(5);
    client_.set_read_timeout(20);
    // Started last, after client_ and the other members are built, because work() uses them as
    // soon as it runs.
    worker_ = std::thread([this] { work(); });
}

SandboxPageDriver::~SandboxPageDriver() {
    {
        std::lock_guard lock(mutex_);
        // Setting stopping_ under the lock makes work() return at its next check, and it then
        // posts no more tasks; queued requests are dropped unanswered.
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    client_.stop();  // a request to a backend that hangs ends now
    worker_.join();
}

bool SandboxPageDriver::settled() const {
    std::lock_guard lock(mutex_);
    return unsettled_ == 0;
}

void SandboxPageDriver::say(const std::string& line) {
    if (onActivity) onActivity(line);
}

void SandboxPageDriver::send(Request request) {
    {
        std::lock_guard lock(mutex_);
        // Counted before queuing, so settled() turns false at once; only the device task that
        // carries the answer lowers it again.
        ++unsettled_;
        queue_.push_back(std::move(request));
    }
    wake_.notify_one();
}

void SandboxPageDriver::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Request request = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released across the blocking Post, so send() and settled() are not held up
        // for as long as the read timeout.
        lock.unlock();
        auto reply = client_.Post(request.path, request.body, "application/json");
        // A failed post (refused, timed out or stopped) still reaches the callback, with answered
        // false and an empty body.
        const bool answered = bool(reply);
        std::string body = answered ? reply->body : std::string();
        lock.lock();
        // Posted under the lock, so never once the destructor has begun: the device is whole.
        if (stopping_) return;
        device_.async(
            [this, alive = std::weak_ptr<int>(alive_), done = std::move(request.answered),
             body = std::move(body), answered] {
                if (!alive.lock()) return;  // the driver is gone (both run on the main thread)
                {
                    std::lock_guard settledLock(mutex_);
                    --unsettled_;  // settled once this task ends, whatever `done` does
                }
                done(body, answered);
            },
            "sandbox page: the answer to its request");
    }
}

void SandboxPageDriver::pageDidLoad(headless::WebPage& page, const std::string& url) {
    // rfind(prefix, 0) == 0 tests that the URL starts with the prefix, so a query string after
    // these paths still matches.
    if (url.rfind(baseUrl_ + "/pay/cashier.aspx", 0) == 0) {
        page.finishLoad();
        say("cashier page: loaded; the player picks Alipay");
        page.navigate("alipay://alipayclient/?%7B%22fromAppUrlScheme%22%3A%22alipays%22%7D");
        return;
    }
    if (url.rfind(baseUrl_ + "/sdktools/notice.aspx", 0) == 0) {
        page.finishLoad();
        say("notice page: loaded " + url);
        return;
    }
    // Any other page is left loading; only the login page goes on to post credentials.
    if (url.rfind(baseUrl_ + "/sdktools/login.aspx", 0) != 0) return;
    page.finishLoad();
    // For a URL ending in login.aspx?app_id=7&deviceid=d1, the request carries app_id "7" and
    // deviceid "d1", along with the configured account and password.
    Json request = {{"app_id", queryValue(url, "app_id")},
                    {"deviceid", queryValue(url, "deviceid")},
                    {"account", account_},
                    {"password", password_}};
    // The page answers the page that asked; a page loaded again meanwhile at the same
    // address hears it instead, as the reloaded page's own request would be answered.
    send({"/sdktools/api/login", request.dump(),
          [this, url](const std::string& reply, bool answered) {
              // Parsing without exceptions turns a malformed body into a value that is not an
              // object, so it takes the failure branch.
              Json answer = answered ? Json::parse(reply, nullptr, false) : Json();
              say("login page: logged in " + account_ + " -> " +
                  (answered ? reply : std::string("no answer")));
              Json message;
              // Only status 1 counts as success; the uid and token are passed to onLoginDone as a
              // JSON string.
              if (answer.is_object() && answer.value("status", 0) == 1)
                  message = {
                      {"methodName", "sdk_login_success"},
                      {"params", Json{{"uid", answer["uid"]}, {"token", answer["token"]}}.dump()},
                      {"callback", "onLoginDone"}};
              else
                  message = {{"methodName", "sdk_login_fail"},
                             {"params", answer.dump()},
                             {"callback", "onLoginDone"}};
              if (!device_.postToPage(url, message.dump()))
                  say("login page: gone before its answer came");
          }});
}

void SandboxPageDriver::pageDidEvaluate(headless::WebPage& page, const std::string& script) {
    std::string name;
    std::vector<std::string> args;
    // Scripts that do not parse as a page call are only logged.
    if (!headless::parsePageCall(script, name, args)) {
        say("page ran: " + script);
        return;
    }
    if (name == "JsUploadGameRoleInfo" && args.size() == 4) {
        std::string gamerole;
        // The role argument arrives URL-encoded and is decoded before it is logged and sent.
        httplib::detail::decode_url(args[3], false).swap(gamerole);
        Json role = {
            {"uid", args[0]}, {"app_id", args[1]}, {"sign", args[2]}, {"gamerole", gamerole}};
        say("login page: JsUploadGameRoleInfo uid=" + args[0] + " appid=" + args[1] +
            " gamerole=" + gamerole);
        // The answer to the role upload is ignored, but the request still counts as unsettled
        // until its task runs.
        send({"/sdktools/api/role", role.dump(), [](const std::string&, bool) {}});
        return;
    }
    if (name == "JsShowRecharge" && args.size() == 6) {
        Json request = {{"uid", args[0]},
                        {"app_id", args[1]},
                        {"timestamp", args[2]},
                        {"sign", args[3]},
                        {"gamerole", httplib::detail::decode_url(args[4], false)},
                        {"rechargeData", httplib::detail::decode_url(args[5], false)}};
        send({"/sdktools/api/order", request.dump(),
              [this, url = page.url()](const std::string& reply, bool answered) {
                  Json answer = answered ? Json::parse(reply, nullptr, false) : Json();
                  say("login page: creates the order -> " +
                      (answered ? reply : std::string("no answer")));
                  // Short-circuiting means postToPage runs only on success; a failed or refused
                  // order posts nothing to the page.
                  if (answer.is_object() && answer.value("status", 0) == 1 &&
                      !device_.postToPage(url,
                                          Json{{"methodName", "js_create_order_success_callback"},
                                               {"params", answer.dump()},
                                               {"callback", "onOrder"}}
                                              .dump()))
                      say("login page: gone before the order came");
              }});
        return;
    }
    if (name == "JsShowUsercenter" && args.size() == 1) {
        say("login page: opens the user centre for orientation '" + args[0] + "'");
        return;
    }
    say("page ran: " + script);
}

}  // namespace lomvex::sandbox
