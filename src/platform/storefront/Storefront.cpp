/*
 * Forwards the payment queue, products requests and receipt lookups to the process's Storefront,
 * looked up in ProcessContext at each call; with no store, queue calls do nothing, canMakePayments
 * is false, receipt lookups give nullopt or an empty path, and a products request fails on the
 * main loop.
 */
#include "platform/storefront/Storefront.h"

#include "platform/ProcessContext.h"

namespace lomvex {

SKPaymentQueue& SKPaymentQueue::defaultQueue() {
    return *ProcessContext::current().singleton<SKPaymentQueue>();
}

bool SKPaymentQueue::canMakePayments() {
    auto* store = ProcessContext::current().storefront();
    return store && store->canMakePayments();
}

void SKPaymentQueue::addTransactionObserver(std::weak_ptr<SKPaymentTransactionObserver> observer) {
    auto* store = ProcessContext::current().storefront();
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        observers_.push_back(std::move(observer));
        // Only the first observer added sets the update handler; later ones only join the list it
        // reads, so the handler, whose setting delivers unfinished transactions again, is set
        // once.
        first = !handlerSet_;
        handlerSet_ = true;
    }
    if (!store || !first) return;
    store->setUpdateHandler(
        [this](std::vector<std::shared_ptr<SKPaymentTransaction>> transactions) {
            // Live observers are gathered under the lock and called outside it, so an observer may
            // call back into the queue without deadlock; expired ones stay in the list.
            std::vector<std::shared_ptr<SKPaymentTransactionObserver>> alive;
            {
                std::lock_guard lock(mutex_);
                for (auto& weak : observers_)
                    if (auto o = weak.lock()) alive.push_back(o);
            }
            for (auto& o : alive) o->updatedTransactions(*this, transactions);
        });
}

void SKPaymentQueue::addPayment(const SKPayment& payment) {
    if (auto* store = ProcessContext::current().storefront()) store->addPayment(payment);
}

void SKPaymentQueue::finishTransaction(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    if (!transaction) return;
    if (auto* store = ProcessContext::current().storefront())
        store->finishTransaction(*transaction);
}

void SKProductsRequest::start() {
    auto* store = ProcessContext::current().storefront();
    // The callbacks hold the request itself, so it lives until its answer is delivered even when
    // the caller drops it; a delegate already gone is skipped.
    auto self = shared_from_this();
    if (!store) {
        ProcessContext::current().mainLoop().async([self] {
            if (auto d = self->delegate.lock())
                d->requestDidFailWithError(*self, Error{"SKErrorDomain", 0, "no store"});
        });
        return;
    }
    store->requestProducts(identifiers_,
                           [self](std::vector<SKProduct> products, std::optional<Error> error) {
                               auto d = self->delegate.lock();
                               if (!d) return;
                               if (error)
                                   d->requestDidFailWithError(*self, *error);
                               else
                                   d->productsRequestDidReceiveResponse(*self, products);
                           });
}

std::optional<std::set<std::string>> receiptTransactions(const std::string& receipt) {
    auto* store = ProcessContext::current().storefront();
    return store ? store->receiptTransactions(receipt) : std::nullopt;
}

std::string appStoreReceiptPath() {
    auto* store = ProcessContext::current().storefront();
    return store ? store->receiptPath() : std::string();
}

}  // namespace lomvex
