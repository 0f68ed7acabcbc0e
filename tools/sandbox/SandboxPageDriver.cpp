#include "SandboxPageDriver.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lomvex::sandbox {
namespace {

using Json = nlohmann::json;

// The value of query parameter `key` in `url`, percent escapes undone.
std::string queryValue(const std::string& url, const std::string& key) {
    auto question = url.find('?');
    if (question == std::string::npos) return {};
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(question + 1), params);
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

SandboxPageDriver::SandboxPageDriver(std::string baseUrl, std::string account, std::string password)
    : baseUrl_(std::move(baseUrl)), account_(std::move(account)), password_(std::move(password)) {}

void SandboxPageDriver::say(const std::string& line) {
    if (onActivity) onActivity(line);
}

void SandboxPageDriver::pageDidLoad(headless::WebPage& page, const std::string& url) {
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
    if (url.rfind(baseUrl_ + "/sdktools/login.aspx", 0) != 0) return;
    page.finishLoad();
    httplib::Client client(baseUrl_);
    Json request = {{"app_id", queryValue(url, "app_id")},
                    {"deviceid", queryValue(url, "deviceid")},
                    {"account", account_},
                    {"password", password_}};
    auto reply = client.Post("/sdktools/api/login", request.dump(), "application/json");
    Json answer = reply ? Json::parse(reply->body, nullptr, false) : Json();
    say("login page: logged in " + account_ + " -> " + (reply ? reply->body : std::string("no answer")));
    Json message;
    if (answer.is_object() && answer.value("status", 0) == 1)
        message = {{"methodName", "sdk_login_success"},
                   {"params", Json{{"uid", answer["uid"]}, {"token", answer["token"]}}.dump()},
                   {"callback", "onLoginDone"}};
    else
        message = {{"methodName", "sdk_login_fail"}, {"params", answer.dump()}, {"callback", "onLoginDone"}};
    page.postMessage("ios", message.dump());
}

void SandboxPageDriver::pageDidEvaluate(headless::WebPage& page, const std::string& script) {
    std::string name;
    std::vector<std::string> args;
    if (!headless::parsePageCall(script, name, args)) {
        say("page ran: " + script);
        return;
    }
    if (name == "JsUploadGameRoleInfo" && args.size() == 4) {
        std::string gamerole;
        httplib::detail::decode_url(args[3], false).swap(gamerole);
        Json role = {{"uid", args[0]}, {"app_id", args[1]}, {"sign", args[2]}, {"gamerole", gamerole}};
        httplib::Client client(baseUrl_);
        client.Post("/sdktools/api/role", role.dump(), "application/json");
        say("login page: JsUploadGameRoleInfo uid=" + args[0] + " appid=" + args[1] + " gamerole=" + gamerole);
        return;
    }
    if (name == "JsShowRecharge" && args.size() == 6) {
        Json request = {{"uid", args[0]},          {"app_id", args[1]},
                        {"timestamp", args[2]},    {"sign", args[3]},
                        {"gamerole", httplib::detail::decode_url(args[4], false)},
                        {"rechargeData", httplib::detail::decode_url(args[5], false)}};
        httplib::Client client(baseUrl_);
        auto reply = client.Post("/sdktools/api/order", request.dump(), "application/json");
        Json answer = reply ? Json::parse(reply->body, nullptr, false) : Json();
        say("login page: creates the order -> " + (reply ? reply->body : std::string("no answer")));
        if (answer.is_object() && answer.value("status", 0) == 1)
            page.postMessage("ios", Json{{"methodName", "js_create_order_success_callback"},
                                         {"params", answer.dump()},
                                         {"callback", "onOrder"}}
                                        .dump());
        return;
    }
    if (name == "JsShowUsercenter" && args.size() == 1) {
        say("login page: opens the user centre for orientation '" + args[0] + "'");
        return;
    }
    say("page ran: " + script);
}

}  // namespace lomvex::sandbox
