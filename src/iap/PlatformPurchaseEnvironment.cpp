// The purchase core's environment in a game: the main run loop, the user defaults, the
// process's store and the backend client.
#include <openssl/evp.h>

#include "iap/PurchaseEnvironment.h"
#include "lomvex/PyxConfig.h"
#include "net/PyxNetWork.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"

namespace lomvex {

namespace {

// The receipt's bytes from its Base64 text (one line, padded), or nullopt.
std::optional<std::string> decodeBase64(const std::string& text) {
    // Base64 comes in whole four-character groups, so text of any other length is refused before
    // any decoding.
    if (text.size() % 4 != 0) return std::nullopt;
    // Each group of four characters yields three bytes: 8 characters make room for 6 bytes.
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // EVP_DecodeBlock returns a negative count when the text holds a character outside Base64.
    if (n < 0) return std::nullopt;
    size_t size = size_t(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped per trailing
    // '=': a 4-character group ending in "==" decodes to 3 bytes, trimmed to 1.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return out;
}

class MainLoop final : public PurchaseLoop {
public:
    explicit MainLoop(RunLoop& loop) : loop_(loop) {}
    // The task's name is not used here; the task goes to the run loop unchanged.
    void post(std::string, std::function<void()> task) override { loop_.async(std::move(task)); }
    void postAfter(double seconds, std::string, std::function<void()> task) override {
        loop_.asyncAfter(seconds, std::move(task));
    }
    // The core asks this to tell a call made off the loop, which it then carries onto the loop.
    bool isCurrent() const override { return loop_.isCurrentThread(); }

private:
    RunLoop& loop_;
};

class DefaultsStorage final : public PurchaseStorage {
public:
    explicit DefaultsStorage(UserDefaults& defaults) : defaults_(defaults) {}
    Json value(const std::string& key) const override { return defaults_.objectForKey(key); }
    // The book's whole edit arrives as one function and is handed to the defaults in a single
    // mutateValues call.
    void change(const std::function<void(Json&)>& change) override {
        defaults_.mutateValues(change);
    }
    // The name is not used; `done` is passed on to the defaults unchanged.
    void whenDurable(std::string, std::function<void(bool)> done) override {
        defaults_.whenDurable(std::move(done));
    }

private:
    UserDefaults& defaults_;
};

// Hears one products request for the core (a request holds its delegate weakly: this one
// keeps itself until the answer).
class ProductsAnswer final : public SKProductsRequestDelegate {
public:
    using Done = std::function<void(std::vector<SKProduct>, std::optional<Error>)>;
    explicit ProductsAnswer(Done done) : done_(std::move(done)) {}
    // Owns this object until the request answers, since the request holds its delegate only
    // weakly.
    std::shared_ptr<ProductsAnswer> self;
    void productsRequestDidReceiveResponse(SKProductsRequest&,
                                           const std::vector<SKProduct>& products) override {
        // Moving self into a local ends the self-ownership while keeping the object alive until
        // done_ returns; the failure path below does the same.
        auto keep = std::move(self);
        done_(products, std::nullopt);
    }
    void requestDidFailWithError(SKProductsRequest&, const Error& error) override {
        auto keep = std::move(self);
        done_({}, error);
    }

private:
    Done done_;
};

class PaymentQueueStore final : public PurchaseStore {
public:
    void observe(std::weak_ptr<SKPaymentTransactionObserver> observer) override {
        SKPaymentQueue::defaultQueue().addTransactionObserver(std::move(observer));
    }
    bool canMakePayments() override { return SKPaymentQueue::canMakePayments(); }
    void requestProducts(
        const std::shared_ptr<SKProductsRequest>& request,
        std::function<void(std::vector<SKProduct>, std::optional<Error>)> done) override {
        // The answer is made its own owner so it outlives this call; it lets go in whichever
        // callback the request makes.
        auto answer = std::make_shared<ProductsAnswer>(std::move(done));
        answer->self = answer;
        request->delegate = answer;
        request->start();
    }
    void addPayment(const SKPayment& payment) override {
        SKPaymentQueue::defaultQueue().addPayment(payment);
    }
    void finish(const std::shared_ptr<SKPaymentTransaction>& transaction) override {
        SKPaymentQueue::defaultQueue().finishTransaction(transaction);
    }
    OptString receipt() override {
        const std::string path = appStoreReceiptPath();
        if (path.empty()) return std::nullopt;
        auto bytes = readFile(path);
        if (!bytes) return std::nullopt;
        // Four characters per started group of three bytes: 10 bytes take 4 * 4 = 16 characters.
        std::string out(4 * ((bytes->size() + 2) / 3), '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                            reinterpret_cast<const unsigned char*>(bytes->data()),
                                            int(bytes->size()));
        // The count EVP_EncodeBlock returns excludes its terminating zero; an empty receipt file
        // gives an empty string, not nullopt.
        out.resize(written > 0 ? size_t(written) : 0);
        return out;
    }
    std::optional<std::set<std::string>> receiptTransactions(const std::string& receipt) override {
        // Text that is not whole, padded Base64 gives nullopt, which the core reads as a receipt
        // whose purchases cannot be read.
        const auto bytes = decodeBase64(receipt);
        return bytes ? lomvex::receiptTransactions(*bytes) : std::nullopt;
    }
};

class BackendClient final : public ReceiptBackend {
public:
    explicit BackendClient(RunLoop& loop) : loop_(loop) {}
    void validate(const OptString& appId, const std::string& orderId, const std::string& receipt,
                  const std::string& amount, std::function<void(const Json&)> done) override {
        // The reply arrives on the backend client's thread; the core hears it on its loop.
        PyxNetWork::validateReceipt(appId, orderId, receipt, amount,
                                    [&loop = loop_, done = std::move(done)](
                                        const Json& reply, const std::optional<Error>&) {
                                        // The reply is captured by value because the task runs
                                        // later on the loop; the error argument is not passed on
                                        // to the core.
                                        loop.async([done, reply] { done(reply); });
                                    });
    }

private:
    RunLoop& loop_;
};

}  // namespace

// The backend client is given the same main loop as the core, so its replies are heard on the loop
// the core runs on.
PurchaseEnvironment platformPurchaseEnvironment() {
    auto& context = ProcessContext::current();
    PurchaseEnvironment environment;
    environment.loop = std::make_shared<MainLoop>(context.mainLoop());
    environment.storage = std::make_shared<DefaultsStorage>(context.userDefaults());
    environment.store = std::make_shared<PaymentQueueStore>();
    environment.backend = std::make_shared<BackendClient>(context.mainLoop());
    // appId is a function, so the configured id is read each time the core needs it, not once when
    // the environment is built.
    environment.appId = [] { return PyxConfig::sharedInstance()->appId(); };
    return environment;
}

}  // namespace lomvex
