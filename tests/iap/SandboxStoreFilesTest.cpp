// The sandbox store's files after a kill at the worst moment: a state line cut short, a
// receipt half overwritten, and the single file that stores made before the journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/device/SandboxStorefront.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/RunLoop.h"
#include "platform/storefront/Storefront.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

namespace fs = std::filesystem;

const char* kTier6 = "com.fenrow.brassvale.gift.tier6";
const char* kTier30 = "com.fenrow.brassvale.gift.tier30";

std::string journalOf(const std::string& data) {
    return data + "/Library/StoreKit/transactions.journal";
}
std::string receiptOf(const std::string& data) {
    return data + "/StoreKit/sandboxReceipt";
}

// The product identifiers in the receipt's "in_app", or "unreadable".
std::vector<std::string> receiptProducts(const std::string& data) {
    const Json receipt = parseJson(readFile(receiptOf(data)).value_or(""));
    const Json* inApp = jsonMember(receipt, "in_app");
    if (!inApp || !inApp->is_array()) return {"unreadable"};
    std::vector<std::string> products;
    for (const auto& item : *inApp) products.push_back(jsonString(item, "product_id").value_or(""));
    return products;
}

TEST(SandboxStoreFiles, AKillInTheMiddleOfAWriteLosesOnlyThatWrite) {
    test::TestEnvironment env;
    const std::string data = env.dataDirectory();
    env.store().addPayment({kTier6, "O-1"});
    const auto unfinished = env.store().unfinishedTransactions();
    ASSERT_EQ(unfinished.size(), 1u);
    // Killed while appending the next state, and while overwriting the receipt.
    std::ofstream(journalOf(data), std::ios::app) << R"({"unfinished":[{"id":"1","prod)";
    fs::resize_file(receiptOf(data), fs::file_size(receiptOf(data)) / 2);
    ASSERT_EQ(receiptProducts(data), std::vector<std::string>{"unreadable"});

    {
        SandboxStorefront restarted(data);
        EXPECT_EQ(restarted.unfinishedTransactions(), unfinished);
        ASSERT_EQ(restarted.purchases().size(), 1u);
        EXPECT_EQ(receiptProducts(data), std::vector<std::string>{kTier6})
            << "the receipt is made again";
        // The journal goes on from the whole state: the next payment is a state of its own.
        restarted.addPayment({kTier30, "O-2"});
    }
    SandboxStorefront again(data);
    ASSERT_EQ(again.purchases().size(), 2u);
    EXPECT_EQ(again.purchases()[1].product, kTier30);
    EXPECT_EQ(again.unfinishedTransactions().size(), 2u);
    EXPECT_EQ(receiptProducts(data), (std::vector<std::string>{kTier6, kTier30}));
}

// A store that cannot write its journal keeps nothing it would forget: the payment fails as
// one the store cannot reach, nothing is charged, and the receipt stays as it was.
TEST(SandboxStoreFiles, AChangeTheStoreCannotWriteIsNotKept) {
    test::TestEnvironment env;
    const std::string data = env.dataDirectory();
    env.store().addPayment({kTier6, "O-1"});
    const auto unfinished = env.store().unfinishedTransactions();
    const std::string receipt = readFile(receiptOf(data)).value_or("");
    // The journal cannot be opened by the next life's store (a directory stands in its way).
    fs::remove(journalOf(data));
    fs::create_directory(journalOf(data));
    SandboxStorefront store(data);
    std::vector<std::shared_ptr<SKPaymentTransaction>> heard;
    store.setUpdateHandler([&](std::vector<std::shared_ptr<SKPaymentTransaction>> updates) {
        heard.insert(heard.end(), updates.begin(), updates.end());
    });
    store.addPayment({kTier30, "O-2"});
    env.runUntilIdle();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back()->payment.productIdentifier, kTier30);
    EXPECT_EQ(heard.back()->transactionState, SKPaymentTransactionStateFailed);
    EXPECT_TRUE(heard.back()->transactionIdentifier.empty());
    EXPECT_EQ(store.purchases().size(), 0u) << "nothing was charged";
    EXPECT_EQ(readFile(receiptOf(data)).value_or(""), receipt);
}

// Storage that refuses the store's flushes: what was written stays written (the payment is
// bought, as after a kill), and the refusal is told.
TEST(SandboxStoreFiles, AFlushTheStorageRefusesIsTold) {
    test::TestEnvironment env;
    const std::string journal = journalOf(env.dataDirectory());
    struct Restore {
        FlushFault previous;
        ~Restore() { setFlushFault(std::move(previous)); }
    } restore{setFlushFault(
        [journal](const std::string& flushed) { return flushed == journal ? EIO : 0; })};
    env.store().addPayment({kTier6, "O-1"});
    const auto told = [&] {
        for (const auto& line : env.logLines())
            if (line == "SandboxStorefront: " + journal +
                            " could not be flushed to storage: Input/output error")
                return true;
        return false;
    };
    RunLoop waiting(std::make_shared<SteadyClock>());
    EXPECT_TRUE(waiting.runUntil(told, 10));
    EXPECT_EQ(SandboxStorefront(env.dataDirectory()).purchases().size(), 1u);
}

// The store's thread flushes what was written and nothing else: a first payment that is
// cancelled or fails writes no receipt, and its flush used to tell
// "... sandboxReceipt could not be flushed to storage: No such file or directory".
TEST(SandboxStoreFiles, OnlyTheFilesWrittenAreFlushed) {
    struct Case {
        const char* what;
        SandboxStorefront::Outcome outcome;
        bool receiptWritten;
    };
    const Case cases[] = {
        {"a cancelled first payment", SandboxStorefront::Outcome::Cancelled, false},
        {"a failed first payment", SandboxStorefront::Outcome::Failed, false},
        {"a deferred first payment", SandboxStorefront::Outcome::Deferred, false},
        {"a purchase", SandboxStorefront::Outcome::Purchased, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestEnvironment env;
        const std::string journal = journalOf(env.dataDirectory());
        const std::string journalDirectory = env.dataDirectory() + "/Library/StoreKit";
        std::mutex mutex;
        std::vector<std::string> flushed;
        struct Restore {
            FlushFault previous;
            ~Restore() { setFlushFault(std::move(previous)); }
        } restore{setFlushFault([&](const std::string& path) {
            std::lock_guard lock(mutex);
            flushed.push_back(path);
            return 0;
        })};
        env.store().setNextOutcome(c.outcome);
        env.store().addPayment({kTier6, "O-1"});
        // The journal's directory is the last thing a round of flushes flushes.
        const auto done = [&] {
            std::lock_guard lock(mutex);
            return std::find(flushed.begin(), flushed.end(), journalDirectory) != flushed.end();
        };
        RunLoop waiting(std::make_shared<SteadyClock>());
        ASSERT_TRUE(waiting.runUntil(done, 10));
        for (const auto& line : env.logLines())
            EXPECT_EQ(line.find("could not be flushed"), std::string::npos) << line;
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(flushed.begin(), flushed.end(), journal), 1);
        EXPECT_EQ(std::count(flushed.begin(), flushed.end(), receiptOf(env.dataDirectory())),
                  c.receiptWritten ? 1 : 0);
        EXPECT_EQ(fs::exists(receiptOf(env.dataDirectory())), c.receiptWritten);
    }
}

TEST(SandboxStoreFiles, TheStateOfAStoreFromBeforeTheJournalIsKept) {
    test::TestEnvironment env;
    env.store().addPayment({kTier6, "O-1"});
    // The older store's file held the state alone: the journal's newest line.
    std::string line = readFile(journalOf(env.dataDirectory())).value_or("");
    ASSERT_FALSE(line.empty());
    line.pop_back();
    line = line.substr(line.rfind('\n') + 1);
    const std::string older = env.dataDirectory() + "/older";
    fs::create_directories(older + "/Library/StoreKit");
    std::ofstream(older + "/Library/StoreKit/transactions.json") << line;

    SandboxStorefront store(older);
    EXPECT_EQ(store.unfinishedTransactions(), env.store().unfinishedTransactions());
    EXPECT_EQ(receiptProducts(older), std::vector<std::string>{kTier6});
    EXPECT_FALSE(fs::exists(older + "/Library/StoreKit/transactions.json"));
    EXPECT_EQ(SandboxStorefront(older).purchases().size(), 1u) << "and it is in the journal now";
}

}  // namespace
}  // namespace lomvex
