/*
 * Tests PyxNetWork's init and receipt requests against a local Sandbox backend, checking the one
 * dictionary each completion receives. The fixture starts the backend and writes a config whose
 * domain is the backend's base URL before loading it. Each test then issues a request and waits
 * through a Completion for its callback. Afterwards it inspects the reply, the error, the calling
 * thread, the log and the requests the backend recorded. The callback runs on another thread, so
 * Completion keeps everything under one mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "Sandbox.h"
#include "lomvex/PyxConfig.h"
#include "net/PyxNetWork.h"
#include "platform/foundation/JsonUtil.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

using sandbox::Fault;
using sandbox::RawReply;
using sandbox::Sandbox;

// Records what a FinishBlock was given. The block captures this object, so its results land here
// and nowhere else.
struct Completion {
    std::mutex mutex;
    int calls = 0;
    Json reply;
    std::optional<Error> error;
    std::thread::id thread;

    // Each call bumps the count, overwrites reply and error with the latest values and notes its
    // thread. A second call would silently replace the first, so count() is the only way a test
    // sees duplicates.
    FinishBlock block() {
        return [this](const Json& r, const std::optional<Error>& e) {
            std::lock_guard lock(mutex);
            ++calls;
            reply = r;
            error = e;
            thread = std::this_thread::get_id();
        };
    }
    // Takes the same lock as the block, because the test polls this while the network thread may
    // be writing.
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

struct PyxNetWorkTest : ::testing::Test {
    // The backend outlives the process under test, whose connections it then sees close.
    Sandbox backend;
    // A short request timeout lets the no-answer case reach its timeout error (-1001) without a
    // long wait.
    test::TestEnvironment env{[] {
        test::EnvironmentOptions options;
        options.requestTimeout = 0.5;
        return options;
    }()};
    std::shared_ptr<PyxConfig> config = PyxConfig::sharedInstance();

    // The order matters: the backend must be started before its base URL is written into the
    // config, and pyxConfigInit must run after that file exists.
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        env.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
        env.touchBundleFile("pyx_1_20_30");
        config->pyxConfigInit();
    }

    // A failed ASSERT here returns only from await, so callers go on to check the completion as it
    // stands.
    void await(Completion& completion) {
        ASSERT_TRUE(env.waitFor([&] { return completion.count() > 0; }));
    }
};

TEST_F(PyxNetWorkTest, BothMethodsTurnEveryOutcomeIntoOneDictionary) {
    enum Method { Init, Receipt };
    // refused is what both methods hand back for a reply that arrived but cannot be used;
    // transport is what they hand back alongside an Error.
    const Json refused = {{"code", "500"}, {"reason", "请求失败"}};
    const Json transport = {{"code", "1000"}, {"reason", "请求失败"}};
    struct Case {
        const char* name;
        Method method;
        Fault fault;
        std::optional<RawReply> canned;
        Json reply;
        // A value of 0 means the case expects no Error at all.
        long errorCode;  // 0: no error
    };
    // Init passes a parsed JSON body through even on HTTP 500, but refuses HTML, bare scalars and
    // empty bodies. It accepts nesting up to kJsonMaxDepth and refuses kJsonMaxDepth + 1. Receipt
    // accepts only exact plain-text words, so "success\n" and " success" are refused.
    const Case cases[] = {
        {"init answered", Init, Fault::None, std::nullopt, backend.defaultInitReply(), 0},
        {"HTTP 500 with JSON is a reply",
         Init,
         Fault::Http500,
         std::nullopt,
         {{"status", 0}, {"msg", "internal server error"}},
         0},
        {"HTML", Init, Fault::NotJson, std::nullopt, refused, 0},
        {"JSON array", Init, Fault::None, RawReply{200, "application/json", "[1,2]"}, {1, 2}, 0},
        {"bare number", Init, Fault::None, RawReply{200, "application/json", "5"}, refused, 0},
        {"empty body", Init, Fault::None, RawReply{200, "application/json", ""}, refused, 0},
        {"success is not JSON", Init, Fault::None, RawReply{200, "text/plain", "success"}, refused,
         0},
        {"nested as deep as allowed", Init, Fault::None,
         RawReply{200, "application/json", test::nestedJsonArrays(kJsonMaxDepth)},
         parseJson(test::nestedJsonArrays(kJsonMaxDepth)), 0},
        {"nested a level deeper", Init, Fault::None,
         RawReply{200, "application/json", test::nestedJsonArrays(kJsonMaxDepth + 1)}, refused, 0},
        {"nested a million deep", Init, Fault::None,
         RawReply{200, "application/json", test::nestedJsonArrays(1'000'000)}, refused, 0},
        {"connection dropped", Init, Fault::Reset, std::nullopt, transport, -1005},
        {"no answer", Init, Fault::NoAnswer, std::nullopt, transport, -1001},
        {"success",
         Receipt,
         Fault::None,
         RawReply{200, "text/plain", "success"},
         {{"code", "200"}, {"reason", "success"}},
         0},
        {"already paid",
         Receipt,
         Fault::None,
         RawReply{200, "text/plain", "订单已支付"},
         {{"code", "200"}, {"reason", "订单已支付"}},
         0},
        {"already delivered",
         Receipt,
         Fault::None,
         RawReply{200, "text/plain", "订单已发货"},
         {{"code", "200"}, {"reason", "订单已发货"}},
         0},
        {"trailing newline", Receipt, Fault::None, RawReply{200, "text/plain", "success\n"},
         refused, 0},
        {"leading blank", Receipt, Fault::None, RawReply{200, "text/plain", " success"}, refused,
         0},
        {"empty", Receipt, Fault::None, RawReply{200, "text/plain", ""}, refused, 0},
        {"not UTF-8", Receipt, Fault::None, RawReply{200, "text/plain", "\xff\xfe"}, refused, 0},
        {"JSON", Receipt, Fault::None, RawReply{200, "application/json", R"({"code":200})"},
         refused, 0},
        {"refused by the sandbox", Receipt, Fault::None, std::nullopt, refused, 0},
        {"HTTP 500", Receipt, Fault::Http500, std::nullopt, refused, 0},
        {"connection dropped", Receipt, Fault::Reset, std::nullopt, transport, -1005},
    };
    // The log is cleared and the fault and canned reply are reset for every case, so no case
    // inherits state from the previous one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.clearLog();
        backend.setFault(c.fault);
        backend.setReply(c.method == Init ? Sandbox::kInitPath : Sandbox::kReceiptPath, c.canned);
        Completion completion;
        if (c.method == Init)
            PyxNetWork::buildInitParams(config->appId(), completion.block());
        else
            PyxNetWork::validateReceipt("10001", "O1", "UkVDRUlQVA==", "6", completion.block());
        await(completion);
        EXPECT_EQ(completion.reply, c.reply);
        EXPECT_EQ(completion.error.has_value(), c.errorCode != 0);
        if (completion.error) {
            EXPECT_EQ(completion.error->code, c.errorCode);
        }
        // The nil-data line is logged exactly when the reply is refused, and the error-prefixed
        // line exactly when a transport error occurs.
        EXPECT_EQ(env.logged("返回数据为nil"), c.reply == refused);
        EXPECT_EQ(env.loggedPrefix("网络请求失败：error:"), c.errorCode != 0);
        // Completions never arrive on the test's own thread, and each request completes exactly
        // once.
        EXPECT_NE(completion.thread, std::this_thread::get_id());
        EXPECT_EQ(completion.count(), 1);
    }
}

// With no clipboard text the fingerprint key is left out entirely rather than sent as null.
TEST_F(PyxNetWorkTest, TheInitialisationBodyLeavesNilValuesOut) {
    for (OptString fingerprint : {OptString(), OptString("clip-123")}) {
        backend.clearRequests();
        config->setClipBoardText(fingerprint);
        Completion completion;
        PyxNetWork::buildInitParams(config->appId(), completion.block());
        await(completion);
        auto requests = backend.requestsTo(Sandbox::kInitPath);
        ASSERT_EQ(requests.size(), 1u);
        Json expected = {{"app_id", "10001"}, {"alliance", "30"}};
        if (fingerprint) expected["pyxsdk_fingerprint"] = *fingerprint;
        // Comparing parsed JSON ignores key order. The logged initParamsString is checked
        // verbatim, keys sorted.
        EXPECT_EQ(Json::parse(requests[0].body), expected);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/controller/init.ashx?action=get_init_par");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    }
    EXPECT_TRUE(
        env.logged("url: " + backend.baseUrl() + "/controller/init.ashx?action=get_init_par"));
    EXPECT_TRUE(env.logged(R"(initParamsString: {"alliance":"30","app_id":"10001"})"));
}

TEST_F(PyxNetWorkTest, TheReceiptBodyCarriesItsFourStrings) {
    Completion completion;
    // Passing nullopt as the fourth argument adds no key, so the body carries only app_id,
    // order_id and receipt_data.
    PyxNetWork::validateReceipt("10001", "O-7", "QUJD", std::nullopt, completion.block());
    await(completion);
    auto requests = backend.requestsTo(Sandbox::kReceiptPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Json::parse(requests[0].body),
              (Json{{"app_id", "10001"}, {"order_id", "O-7"}, {"receipt_data", "QUJD"}}));
}

// With no domain the URL begins "(null)". The request fails as unsupported (-1002) before any
// connection is made, which the empty request list confirms.
TEST_F(PyxNetWorkTest, WithoutADomainTheAddressStartsWithNullAndFailsAsTransport) {
    config->setDoMain(std::nullopt);
    Completion completion;
    PyxNetWork::buildInitParams(config->appId(), completion.block());
    await(completion);
    EXPECT_TRUE(env.logged("url: (null)/controller/init.ashx?action=get_init_par"));
    EXPECT_EQ(completion.reply, (Json{{"code", "1000"}, {"reason", "请求失败"}}));
    ASSERT_TRUE(completion.error);
    EXPECT_EQ(completion.error->code, -1002);
    EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace lomvex
