/*
 * Checks NotificationCenter: a post reaches the observers of its name in registration order, an
 * observer given a sender hears only posts from that sender, and observers may add or remove
 * observers while a post runs.
 */
#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"

namespace lomvex {
namespace {

TEST(NotificationCenter, DeliversToObserversOfTheNameInRegistrationOrderWithTheObject) {
    NotificationCenter center;
    std::vector<std::string> calls;
    center.addObserver("a",
                       [&](const Notification& n) { calls.push_back("first " + n.object.dump()); });
    center.addObserver("b", [&](const Notification&) { calls.push_back("other name"); });
    center.addObserver("a", [&](const Notification& n) { calls.push_back("second " + n.name); });
    center.post("a", Json{{"k", 1}});
    EXPECT_EQ(calls, (std::vector<std::string>{"first {\"k\":1}", "second a"}));
}

TEST(NotificationCenter, AnObserverWithASenderHearsOnlyThatSender) {
    NotificationCenter center;
    int mine = 0, any = 0;
    int sender = 0, other = 0;
    center.addObserver(
        "n", [&](const Notification&) { ++mine; }, &sender);
    center.addObserver("n", [&](const Notification&) { ++any; });
    // Senders match by address: &sender reaches both observers, while &other and no sender reach
    // only the unfiltered one, so mine ends at 1 and any at 3.
    center.post("n", nullptr, &sender);
    center.post("n", nullptr, &other);
    center.post("n");
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(any, 3);
}

TEST(NotificationCenter, ObserversMayChangeTheListDuringAPost) {
    NotificationCenter center;
    std::vector<std::string> calls;
    ObserverToken third = 0;
    ObserverToken self = 0;
    self = center.addObserver("n", [&](const Notification&) {
        calls.push_back("removes itself and the third, adds a fourth");
        center.removeObserver(self);
        center.removeObserver(third);
        center.addObserver("n", [&](const Notification&) { calls.push_back("fourth"); });
    });
    center.addObserver("n", [&](const Notification&) { calls.push_back("second"); });
    third = center.addObserver("n", [&](const Notification&) { calls.push_back("third"); });

    // A removal during a post takes effect at once, so the third is skipped, but the fourth added
    // during it first runs on the next post; second and fourth remain.
    center.post("n");
    EXPECT_EQ(calls,
              (std::vector<std::string>{"removes itself and the third, adds a fourth", "second"}));
    calls.clear();
    center.post("n");
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "fourth"}));
    EXPECT_EQ(center.observerCount("n"), 2u);
}

}  // namespace
}  // namespace lomvex
