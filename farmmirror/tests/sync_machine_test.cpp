// labels: unit farmmirror
#include "farmmirror/sync_machine.hpp"

#include <gtest/gtest.h>

#include "farmmirror/error.hpp"
#include "domain/enums.hpp"

using namespace vardel::farmmirror;
using vardel::utils::variant_name;

namespace {

// One line of the table that two tests below walk: the same expected delivery plan serves as the
// answer to a first delivery and, for statuses that trigger no sync, to a repeated one.
struct Row {
  SyncStatus status;
  DeliveryPlan delivery;  // the first delivery to a fresh machine
  ExpiryPlan expiry;      // when it is the last status
};

constexpr auto Arm = WatchdogStep::Arm;
constexpr auto Disarm = WatchdogStep::Disarm;
constexpr auto None = SyncRequest::None;

// Requested, Queued, Syncing and Pending arm the watchdog and expire into Unknown with the flag
// false; the other six expire into themselves with the flag true. Failed and Partial carry retry 1
// because each row assumes a machine that has counted no failure yet.
const Row kTable[] = {
    {SyncStatus::NeverSynced, {None, 0, false, Disarm}, {SyncStatus::NeverSynced, true}},
    {SyncStatus::Requested, {None, 0, false, Arm}, {SyncStatus::Unknown, false}},
    {SyncStatus::Queued, {None, 0, false, Arm}, {SyncStatus::Unknown, false}},
    {SyncStatus::Syncing, {None, 0, false, Arm}, {SyncStatus::Unknown, false}},
    {SyncStatus::Success, {None, 0, false, Disarm}, {SyncStatus::Success, true}},
    {SyncStatus::Failed, {SyncRequest::TriggerSync, 1, false, Arm}, {SyncStatus::Failed, true}},
    {SyncStatus::Partial, {SyncRequest::TriggerSync, 1, false, Arm}, {SyncStatus::Partial, true}},
    {SyncStatus::Unknown, {SyncRequest::RequestStatus, 0, false, Arm}, {SyncStatus::Unknown, true}},
    {SyncStatus::Pending, {None, 0, false, Arm}, {SyncStatus::Unknown, false}},
    {SyncStatus::Cancelled, {None, 0, false, Disarm}, {SyncStatus::Cancelled, true}},
};

}  // namespace

TEST(SyncMachine, EachStatusOnDeliveryAndAtExpiry) {
  // Counts rows, not enumerators: a status added to SyncStatus needs its own row and a new number
  // here.
  static_assert(std::size(kTable) == 10);
  for (const Row& row : kTable) {
    // A new machine for each row, since the failure count outlives a delivery: on a shared one,
    // Partial would come after Failed and give retry 2 instead of 1.
    SyncMachine machine;
    EXPECT_EQ(machine.on_delivery(row.status), row.delivery) << variant_name(row.status);
    EXPECT_EQ(machine.last_status(), row.status) << variant_name(row.status);
    EXPECT_EQ(machine.on_expiry(), row.expiry) << variant_name(row.status);
    // For Syncing the expiry plan names Unknown, yet the last status stays Syncing; it moves only
    // when a status is delivered.
    EXPECT_EQ(machine.last_status(), row.status) << "expiry changes nothing";
  }
}

TEST(SyncMachine, AFreshMachineExpiresIntoAnUnknownNotification) {
  SyncMachine machine;
  // With nothing delivered the plan equals that of a delivered Unknown, flag included, unlike the
  // false that Syncing gives.
  EXPECT_EQ(machine.on_expiry(), (ExpiryPlan{SyncStatus::Unknown, true}));
}

TEST(SyncMachine, FailedAndPartialShareTwoRetriesForTheLifeOfTheMachine) {
  SyncMachine machine;
  EXPECT_EQ(machine.on_delivery(SyncStatus::Failed).retry, 1u);
  // Success disarms but does not reset the count, so the Partial after it is retry 2, not 1.
  EXPECT_EQ(machine.on_delivery(SyncStatus::Success).watchdog, WatchdogStep::Disarm);
  EXPECT_EQ(machine.on_delivery(SyncStatus::Partial).retry, 2u);
  // Exhausted: no request and the watchdog is left alone, so an earlier deadline still runs out.
  for (SyncStatus status : {SyncStatus::Failed, SyncStatus::Partial, SyncStatus::Failed}) {
    // Puts Success in as the last status, so the check below proves that an exhausted delivery is
    // still recorded.
    machine.on_delivery(SyncStatus::Success);
    EXPECT_EQ(machine.on_delivery(status), (DeliveryPlan{None, 0, true, WatchdogStep::Unchanged}));
    EXPECT_EQ(machine.last_status(), status);
    EXPECT_EQ(machine.on_expiry(), (ExpiryPlan{status, true}));
  }
  // Two failures that brought retries plus three exhausted ones: counting goes on past the limit,
  // and the Success deliveries add nothing.
  EXPECT_EQ(machine.failures(), 5u);
}

// A status delivered again without a change is handled like the first: a Failed or Partial counts
// toward the retries (the second brings retry 2, the third says they are exhausted), an Unknown asks
// for the status each time. Nothing folds repeats here; the writers pace their writes.
TEST(SyncMachine, ARepeatedStatusIsHandledInFull) {
  for (const Row& row : kTable) {
    SyncMachine machine;
    const DeliveryPlan first = machine.on_delivery(row.status);
    EXPECT_EQ(first, row.delivery) << variant_name(row.status);
    const DeliveryPlan second = machine.on_delivery(row.status);
    // True for the Failed and Partial rows only, whose plan depends on the count; the others must
    // repeat their first plan exactly.
    if (row.delivery.request == SyncRequest::TriggerSync) {
      EXPECT_EQ(second, (DeliveryPlan{SyncRequest::TriggerSync, 2, false, WatchdogStep::Arm})) << variant_name(row.status);
      EXPECT_EQ(machine.on_delivery(row.status), (DeliveryPlan{None, 0, true, WatchdogStep::Unchanged}))
          << variant_name(row.status);
    } else {
      EXPECT_EQ(second, row.delivery) << variant_name(row.status);
    }
  }
}

TEST(FarmmirrorError, DisplayAndDebugNameTheVariant) {
  vardel::api_client::ApiError api(
      vardel::api_client::RequestError(vardel::api_client::RequestErrorKind::Timeout, "http://x/y", "timed out"));
  FarmmirrorError error(api);
  EXPECT_EQ(error.kind(), FarmmirrorError::Kind::ApiError);
  EXPECT_EQ(error.display(), "ApiError: RequestError: error sending request for url (http://x/y): timed out");
  // Built from the inner error's own debug text, so only the outer wrapping is pinned here.
  EXPECT_EQ(error.debug(), "ApiError(" + api.debug() + ")");
  auto store = FarmmirrorError(vardel::parameter_store::ParameterStoreError::none_value());
  EXPECT_EQ(store.display(), "ParameterStoreError: NoneValue: Expected a value, found Option::None");
  // The debug form stops at the variant name, while the display form above adds its explanation.
  EXPECT_EQ(store.debug(), "ParameterStoreError(NoneValue)");
}
