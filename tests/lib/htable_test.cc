#include "lib/htable.h"
#include "lib/htable_testing.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <bit>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// Entries of most tests: a number, hashed and compared by value.
struct key {
  size_t value;
};

size_t value_of(const void *entry) { return static_cast<const key *>(entry)->value; }

// Puts value v in bucket v mod n, so a test decides which entries share a
// bucket.
size_t value_hash(const void *entry, size_t bucket_count) {
  return value_of(entry) % bucket_count;
}

// Spreads values over the buckets.
size_t mixed_hash(const void *entry, size_t bucket_count) {
  return (value_of(entry) * 0x9e3779b97f4a7c15u >> 17) % bucket_count;
}

bool same_value(const void *a, const void *b) { return value_of(a) == value_of(b); }

int equal_calls;
bool counting_same_value(const void *a, const void *b) {
  equal_calls++;
  return same_value(a, b);
}

std::vector<size_t> released;
void record_release(void *entry) { released.push_back(value_of(entry)); }

// The allocator the tables use during these tests: it grants a given number of
// allocations and then fails, and counts the calls.
long allocation_budget = -1;  // negative: no limit
long allocation_calls = 0;
void *budgeted_allocator(size_t count, size_t size) {
  allocation_calls++;
  if (allocation_budget == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  if (allocation_budget > 0)
    allocation_budget--;
  return calloc(count, size);
}

struct table_deleter {
  void operator()(htable *table) const { htable_free(table); }
};
using table_ptr = std::unique_ptr<htable, table_deleter>;

bool is_prime(size_t n) {
  if (n < 2)
    return false;
  for (size_t d = 2; d * d <= n; d++)
    if (n % d == 0)
      return false;
  return true;
}

// Everything the table's invariants promise, checked from its fields. Returns
// the first violation found, or an empty string.
std::string problems(const htable *t) {
  if (!htable_check(t))
    return "counts disagree with the buckets";
  if (t->buckets_end != t->buckets + t->bucket_count)
    return "buckets_end does not match bucket_count";
  if (t->bucket_count < 11 || !is_prime(t->bucket_count))
    return "bucket count " + std::to_string(t->bucket_count) + " is not a prime of at least 11";
  if (t->used_buckets > t->bucket_count)
    return "more used buckets than buckets";
  if (t->entry_count < t->used_buckets)
    return "fewer entries than used buckets";
  std::unordered_set<const chain_cell *> cells;
  for (size_t i = 0; i < t->bucket_count; i++) {
    const chain_cell *head = t->buckets + i;
    if (!head->entry) {
      if (head->next)
        return "empty bucket " + std::to_string(i) + " has a chain";
      continue;
    }
    for (const chain_cell *c = head; c; c = c->next) {
      if (!cells.insert(c).second)
        return "cell reachable twice in bucket " + std::to_string(i);
      if (!c->entry)
        return "chain cell without an entry in bucket " + std::to_string(i);
      if (t->hash_fn(c->entry, t->bucket_count) != i)
        return "entry stored in the wrong bucket " + std::to_string(i);
      for (const chain_cell *d = c->next; d; d = d->next)
        if (d->entry == c->entry || t->equal_fn(c->entry, d->entry))
          return "two equal entries in bucket " + std::to_string(i);
    }
  }
  for (const chain_cell *c = t->spare_cells; c; c = c->next) {
    if (!cells.insert(c).second)
      return "spare cell also reachable elsewhere";
    if (c->entry)
      return "spare cell holds an entry";
  }
  return "";
}

std::vector<void *> entries_of(const htable *t) {
  std::vector<void *> entries(t->entry_count + 1);
  entries.resize(htable_copy_entries(t, entries.data(), entries.size()));
  return entries;
}

std::unordered_set<size_t> values_of(const htable *t) {
  std::unordered_set<size_t> values;
  for (void *e : entries_of(t))
    values.insert(value_of(e));
  return values;
}

size_t spare_count(const htable *t) {
  size_t n = 0;
  for (const chain_cell *c = t->spare_cells; c; c = c->next)
    n++;
  return n;
}

std::vector<key> make_keys(size_t n) {
  std::vector<key> keys(n);
  for (size_t i = 0; i < n; i++)
    keys[i].value = i;
  return keys;
}

// Every test runs with the budgeted allocator in place, unlimited unless the
// test sets a budget.
class HtableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    htable_allocator = budgeted_allocator;
    allocation_budget = -1;
    allocation_calls = 0;
    equal_calls = 0;
    released.clear();
  }
  void TearDown() override { htable_allocator = calloc; }

  // A table of value-hashed keys.
  table_ptr value_table(size_t hint, const htable_tuning *tuning = nullptr,
                        htable_free_fn free_fn = nullptr) {
    htable *t = htable_create(hint, tuning, value_hash, same_value, free_fn);
    EXPECT_NE(t, nullptr);
    return table_ptr(t);
  }
};

class HtableSizing : public HtableTest {};
class HtableTuning : public HtableTest {};
class HtableGrowth : public HtableTest {};
class HtableEntries : public HtableTest {};
class HtableIteration : public HtableTest {};
class HtableRelease : public HtableTest {};
class HtableOutOfMemory : public HtableTest {};
class HtableRandomized : public HtableTest {};

constexpr htable_tuning bucket_tuning = {0.0f, 1.0f, 0.8f, 1.414f, true};
constexpr htable_tuning half_load_tuning = {0.0f, 1.0f, 0.5f, 2.0f, false};
constexpr htable_tuning shrink_tuning = {0.2f, 0.5f, 0.8f, 1.414f, false};

TEST_F(HtableSizing, BucketCountsAtCreation) {
  struct size_case {
    const htable_tuning *tuning;
    size_t hint;
    size_t buckets;
  };
  const size_case cases[] = {
      {nullptr, 0, 11},    {nullptr, 7, 11},  {nullptr, 16, 23},
      {nullptr, 61, 79},   // 76.25 -> 76 -> 77 -> 79
      {nullptr, 103, 131}, {nullptr, 1000, 1259},
      {&bucket_tuning, 0, 11}, {&bucket_tuning, 11, 11}, {&bucket_tuning, 12, 13},
      {&bucket_tuning, 100, 101}, {&bucket_tuning, 1260, 1277},
      {&half_load_tuning, 10, 23},  // 20 -> 21 -> 23
      {&half_load_tuning, 6, 13},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE("hint " + std::to_string(c.hint));
    table_ptr t(htable_create(c.hint, c.tuning, nullptr, nullptr, nullptr));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(htable_bucket_count(t.get()), c.buckets);
    EXPECT_EQ(htable_used_buckets(t.get()), 0u);
    EXPECT_EQ(htable_entry_count(t.get()), 0u);
    EXPECT_EQ(bucket_count_for(c.hint, c.tuning ? c.tuning : &default_htable_tuning), c.buckets);
    EXPECT_EQ(problems(t.get()), "");
  }
}

TEST_F(HtableSizing, UnrepresentableSizesFailWithENOMEM) {
  const size_t limit = size_t{1} << 60;
  struct size_case {
    const htable_tuning *tuning;
    size_t size;
  };
  const size_case cases[] = {
      {&default_htable_tuning, ~size_t{0}},  // the quotient reaches 2^64
      {&default_htable_tuning, limit},       // a quotient above 2^60
      {&bucket_tuning, ~size_t{0}},
      {&bucket_tuning, limit},
      // 2^60 - 1 is a multiple of 3; the next odd number is already too large.
      {&bucket_tuning, limit - 1},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    errno = 0;
    EXPECT_EQ(bucket_count_for(c.size, c.tuning), 0u);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(htable_create(c.size, c.tuning, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  // The sizing rule refused before anything was allocated.
  EXPECT_EQ(allocation_calls, 0);
}

TEST_F(HtableSizing, RehashToTheCurrentCountDoesNothing) {
  table_ptr t = value_table(61);
  std::vector<key> keys = make_keys(20);
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  allocation_budget = 0;
  allocation_calls = 0;
  EXPECT_TRUE(htable_rehash(t.get(), 62));  // also 79 buckets
  EXPECT_EQ(allocation_calls, 0);
  EXPECT_EQ(htable_bucket_count(t.get()), 79u);
  allocation_budget = -1;
  EXPECT_TRUE(htable_rehash(t.get(), 0));
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);
  EXPECT_EQ(problems(t.get()), "");
  EXPECT_EQ(values_of(t.get()).size(), 20u);
}

TEST_F(HtableTuning, ResetGivesTheDefaults) {
  htable_tuning t = {0.5f, 0.5f, 0.5f, 5.0f, true};
  htable_reset_tuning(&t);
  EXPECT_EQ(t.shrink_load, 0.0f);
  EXPECT_EQ(t.shrink_ratio, 1.0f);
  EXPECT_EQ(t.grow_load, 0.8f);
  EXPECT_EQ(t.grow_ratio, 1.414f);
  EXPECT_FALSE(t.size_is_bucket_count);
}

TEST_F(HtableTuning, InvalidRecordsAreRefusedWithEINVAL) {
  struct tuning_case {
    htable_tuning tuning;
    bool valid;
  };
  const tuning_case cases[] = {
      {{0.0f, 1.0f, 0.8f, 1.414f, false}, true},
      {{0.3f, 0.6f, 0.7f, 2.0f, true}, true},
      {{0.0f, 1.0f, 0.11f, 1.2f, false}, true},
      {{0.0f, 1.0f, 0.1f, 1.414f, false}, false},   // grow_load must exceed 0.1
      {{0.0f, 1.0f, 0.9f, 1.414f, false}, false},   // and stay below 0.9
      {{0.0f, 1.0f, 0.89f, 1.414f, false}, true},
      {{0.0f, 1.0f, 0.8f, 1.1f, false}, false},     // grow_ratio must exceed 1.1
      {{0.0f, 1.0f, 0.8f, 1.11f, false}, true},
      {{-0.01f, 1.0f, 0.8f, 1.414f, false}, false}, // shrink_load not negative
      {{0.0f, 0.1f, 0.8f, 1.414f, false}, false},   // shrink_load + 0.1 < shrink_ratio
      {{0.0f, 0.11f, 0.8f, 1.414f, false}, true},
      {{0.0f, 1.01f, 0.8f, 1.414f, false}, false},  // shrink_ratio at most 1
      {{0.75f, 0.9f, 0.8f, 1.414f, false}, false},  // shrink_load + 0.1 < grow_load
      {{0.65f, 0.9f, 0.8f, 1.414f, false}, true},
  };
  for (const tuning_case &c : cases) {
    const htable_tuning &t = c.tuning;
    SCOPED_TRACE(::testing::Message() << t.shrink_load << ' ' << t.shrink_ratio << ' '
                                    << t.grow_load << ' ' << t.grow_ratio);
    errno = 0;
    table_ptr table(htable_create(0, &t, nullptr, nullptr, nullptr));
    if (c.valid) {
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->tuning, &t);  // kept, not copied
    } else {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

TEST_F(HtableTuning, ARecordSpoiltLaterIsReplacedByTheDefault) {
  htable_tuning tuning = {0.0f, 1.0f, 0.5f, 2.0f, false};
  table_ptr t = value_table(0, &tuning);
  ASSERT_EQ(htable_bucket_count(t.get()), 11u);
  std::vector<key> keys = make_keys(10);
  ASSERT_EQ(htable_insert(t.get(), &keys[0]), &keys[0]);

  // 1 used bucket exceeds 0.05 * 11: the record is checked, found invalid and
  // dropped, and under the default there is no reason to grow.
  tuning.grow_load = 0.05f;
  ASSERT_EQ(htable_insert(t.get(), &keys[1]), &keys[1]);
  EXPECT_EQ(t->tuning, &default_htable_tuning);
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);

  // For good: mending the record changes nothing any more.
  tuning.grow_load = 0.5f;
  for (size_t i = 2; i < 9; i++)
    ASSERT_EQ(htable_insert(t.get(), &keys[i]), &keys[i]);
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);  // 0.5 would have grown it
  EXPECT_EQ(t->tuning, &default_htable_tuning);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableGrowth, GrowsWhenMoreThanEightyPercentOfBucketsAreUsed) {
  struct growth_case {
    size_t hint;
    size_t buckets;
    size_t fill;  // entries in distinct buckets that do not yet trigger growth
    size_t grown;
  };
  const growth_case cases[] = {
      {0, 11, 9, 17},     // 11 * 1.414 * 0.8 = 12.44 -> 12 / 0.8 = 15 -> 17
      {61, 79, 64, 113},
      {103, 131, 105, 191},
  };
  for (const growth_case &c : cases) {
    SCOPED_TRACE("hint " + std::to_string(c.hint));
    table_ptr t = value_table(c.hint);
    ASSERT_EQ(htable_bucket_count(t.get()), c.buckets);
    std::vector<key> keys = make_keys(c.fill + 1);
    for (size_t i = 0; i < c.fill; i++) {
      ASSERT_EQ(htable_insert_if_absent(t.get(), &keys[i], nullptr), 1);
      ASSERT_EQ(htable_bucket_count(t.get()), c.buckets);
    }
    // An entry already present adds nothing and so never grows the table.
    key again = {0};
    EXPECT_EQ(htable_insert(t.get(), &again), &keys[0]);
    EXPECT_EQ(htable_bucket_count(t.get()), c.buckets);

    EXPECT_EQ(htable_insert_if_absent(t.get(), &keys[c.fill], nullptr), 1);
    EXPECT_EQ(htable_bucket_count(t.get()), c.grown);
    EXPECT_EQ(htable_entry_count(t.get()), c.fill + 1);
    for (key &k : keys)
      EXPECT_EQ(htable_lookup(t.get(), &k), &k);
    EXPECT_EQ(problems(t.get()), "");
  }
}

TEST_F(HtableGrowth, LongChainsInFewBucketsDoNotGrowTheTable) {
  table_ptr t = value_table(0);
  std::vector<key> keys(60);
  for (size_t i = 0; i < keys.size(); i++) {
    keys[i].value = i * 11;  // all in bucket 0 of 11
    ASSERT_EQ(htable_insert(t.get(), &keys[i]), &keys[i]);
  }
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);
  EXPECT_EQ(htable_used_buckets(t.get()), 1u);
  EXPECT_EQ(htable_longest_chain(t.get()), 60u);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableGrowth, ShrinksWhenTheTuningAllows) {
  table_ptr t = value_table(100, &shrink_tuning);  // 125 -> 127
  ASSERT_EQ(htable_bucket_count(t.get()), 127u);
  std::vector<key> keys = make_keys(100);
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  ASSERT_EQ(htable_bucket_count(t.get()), 127u);

  // Shrinking starts when fewer than 0.2 * 127 = 25.4 buckets are used:
  // 127 * 0.5 * 0.8 = 50.8 -> 50 / 0.8 = 62.5 -> 63 -> 67 buckets.
  size_t i = 100;
  while (i > 26) {
    --i;
    ASSERT_EQ(htable_remove(t.get(), &keys[i]), &keys[i]);
  }
  EXPECT_EQ(htable_used_buckets(t.get()), 26u);
  EXPECT_EQ(htable_bucket_count(t.get()), 127u);
  ASSERT_EQ(htable_remove(t.get(), &keys[25]), &keys[25]);
  EXPECT_EQ(htable_bucket_count(t.get()), 67u);
  EXPECT_EQ(htable_entry_count(t.get()), 25u);
  for (size_t j = 0; j < 25; j++)
    EXPECT_EQ(htable_lookup(t.get(), &keys[j]), &keys[j]);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableGrowth, TheDefaultTuningNeverShrinks) {
  table_ptr t(htable_create(0, nullptr, mixed_hash, same_value, nullptr));
  std::vector<key> keys = make_keys(300);
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  size_t grown = htable_bucket_count(t.get());
  ASSERT_GT(grown, 300u);
  allocation_calls = 0;
  for (key &k : keys) {
    ASSERT_EQ(htable_remove(t.get(), &k), &k);
    ASSERT_EQ(htable_bucket_count(t.get()), grown);
  }
  EXPECT_EQ(allocation_calls, 0);  // removals never allocate
  EXPECT_EQ(htable_entry_count(t.get()), 0u);
  EXPECT_EQ(htable_used_buckets(t.get()), 0u);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableEntries, InsertLookupAndRemove) {
  key a = {5}, a_twin = {5}, b = {16};  // b shares bucket 5 with a
  table_ptr t(htable_create(0, nullptr, value_hash, counting_same_value, record_release));
  EXPECT_EQ(htable_insert_if_absent(t.get(), &a, nullptr), 1);
  EXPECT_EQ(htable_lookup(t.get(), &a_twin), &a);

  // An equal entry is reported and the new one left out.
  void *matched = nullptr;
  EXPECT_EQ(htable_insert_if_absent(t.get(), &a_twin, &matched), 0);
  EXPECT_EQ(matched, &a);
  EXPECT_EQ(htable_insert(t.get(), &a_twin), &a);
  EXPECT_EQ(htable_entry_count(t.get()), 1u);

  // The very same pointer is recognised without asking equal_fn.
  equal_calls = 0;
  EXPECT_EQ(htable_insert_if_absent(t.get(), &a, nullptr), 0);
  EXPECT_EQ(htable_lookup(t.get(), &a), &a);
  EXPECT_EQ(equal_calls, 0);

  EXPECT_EQ(htable_insert(t.get(), &b), &b);
  key absent = {27};  // bucket 5 too
  EXPECT_EQ(htable_lookup(t.get(), &absent), nullptr);
  EXPECT_EQ(htable_remove(t.get(), &absent), nullptr);
  EXPECT_EQ(htable_entry_count(t.get()), 2u);

  // Removal hands the stored entry back without releasing it.
  EXPECT_EQ(htable_remove(t.get(), &a_twin), &a);
  EXPECT_EQ(htable_lookup(t.get(), &a), nullptr);
  EXPECT_EQ(htable_lookup(t.get(), &b), &b);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableEntries, RemovingABucketHeadKeepsItsChain) {
  table_ptr t = value_table(0);
  key k0 = {0}, k11 = {11}, k22 = {22}, k1 = {1};
  for (key *k : {&k0, &k11, &k22, &k1})
    ASSERT_EQ(htable_insert(t.get(), k), k);
  EXPECT_EQ(htable_used_buckets(t.get()), 2u);
  EXPECT_EQ(htable_entry_count(t.get()), 4u);
  EXPECT_EQ(htable_longest_chain(t.get()), 3u);

  // The head goes; the next entry moves into the array cell and its cell is
  // kept for reuse.
  EXPECT_EQ(htable_remove(t.get(), &k0), &k0);
  EXPECT_EQ(htable_used_buckets(t.get()), 2u);
  EXPECT_EQ(htable_lookup(t.get(), &k11), &k11);
  EXPECT_EQ(htable_lookup(t.get(), &k22), &k22);
  EXPECT_EQ(spare_count(t.get()), 1u);

  // Removing a bucket's only entry empties it.
  EXPECT_EQ(htable_remove(t.get(), &k1), &k1);
  EXPECT_EQ(htable_used_buckets(t.get()), 1u);
  EXPECT_EQ(htable_remove(t.get(), &k22), &k22);
  EXPECT_EQ(htable_remove(t.get(), &k11), &k11);
  EXPECT_EQ(htable_used_buckets(t.get()), 0u);
  EXPECT_EQ(htable_entry_count(t.get()), 0u);
  EXPECT_EQ(spare_count(t.get()), 2u);
  EXPECT_EQ(problems(t.get()), "");

  // Spare cells serve new chains without asking the allocator.
  allocation_budget = 0;
  for (key *k : {&k0, &k11, &k22})
    EXPECT_EQ(htable_insert(t.get(), k), k);
  EXPECT_EQ(spare_count(t.get()), 0u);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableEntries, DefaultFunctionsUseTheAddress) {
  table_ptr t(htable_create(0, nullptr, nullptr, nullptr, nullptr));
  std::vector<key> keys(30, key{7});  // equal values, distinct addresses
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  EXPECT_EQ(htable_entry_count(t.get()), 30u);
  for (key &k : keys) {
    size_t bucket = std::rotr(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&k)), 3) %
                    htable_bucket_count(t.get());
    bool found = false;
    for (const chain_cell *c = t->buckets + bucket; c && c->entry; c = c->next)
      found |= c->entry == &k;
    EXPECT_TRUE(found) << "entry not in bucket " << bucket;
  }
  key other = {7};
  EXPECT_EQ(htable_lookup(t.get(), &other), nullptr);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableEntries, DefectsAbort) {
  testing::run_result r = testing::run_function([] {
    table_ptr t(htable_create(0, nullptr, [](const void *, size_t n) { return n; }, nullptr,
                              nullptr));
    key k = {1};
    htable_lookup(t.get(), &k);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGABRT) << "hash index out of range";

  r = testing::run_function([] {
    table_ptr t(htable_create(0, nullptr, nullptr, nullptr, nullptr));
    htable_insert(t.get(), nullptr);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGABRT) << "null entry";
}

TEST_F(HtableIteration, WalksEveryEntryOnceInBucketOrder) {
  table_ptr t = value_table(0);
  EXPECT_EQ(htable_first(t.get()), nullptr);
  // Bucket 3 gets a chain: its head, then the later entries directly after it.
  std::vector<key> keys = {{3}, {14}, {25}, {9}, {1}, {12}};
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);

  std::vector<size_t> walked;
  // Bounded, so that a walk going round in circles fails instead of hanging.
  for (void *e = htable_first(t.get()); e && walked.size() <= keys.size();
       e = htable_next(t.get(), e))
    walked.push_back(value_of(e));
  EXPECT_EQ(walked, (std::vector<size_t>{1, 12, 3, 25, 14, 9}));

  std::vector<size_t> copied;
  for (void *e : entries_of(t.get()))
    copied.push_back(value_of(e));
  EXPECT_EQ(copied, walked);

  // Capacity bounds the copy.
  void *few[3];
  EXPECT_EQ(htable_copy_entries(t.get(), few, 3), 3u);
  EXPECT_EQ(few[2], &keys[0]);
  EXPECT_EQ(htable_copy_entries(t.get(), few, 0), 0u);

  // An entry that is not stored continues with the bucket after its own.
  key stranger = {36};  // bucket 3
  EXPECT_EQ(htable_next(t.get(), &stranger), &keys[3]);
  key last = {10};
  EXPECT_EQ(htable_next(t.get(), &last), nullptr);
}

TEST_F(HtableIteration, ForEachCountsUntilTheVisitorSaysStop) {
  table_ptr t = value_table(0);
  std::vector<key> keys = make_keys(8);
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);

  struct walk {
    size_t stop_at;
    std::vector<size_t> seen;
  };
  htable_visitor visitor = [](void *entry, void *data) {
    walk *w = static_cast<walk *>(data);
    w->seen.push_back(value_of(entry));
    return value_of(entry) != w->stop_at;
  };
  walk w = {3, {}};
  EXPECT_EQ(htable_for_each(t.get(), visitor, &w), 3u);
  EXPECT_EQ(w.seen, (std::vector<size_t>{0, 1, 2, 3}));
  w = {100, {}};
  EXPECT_EQ(htable_for_each(t.get(), visitor, &w), 8u);
  EXPECT_EQ(w.seen.size(), 8u);
}

TEST_F(HtableRelease, ClearReleasesEachEntryAndKeepsTheArray) {
  std::vector<key> keys = {{2}, {13}, {24}, {5}};  // outlive the table
  table_ptr t = value_table(0, nullptr, record_release);
  for (key &k : keys)  // bucket 2 holds 2, 24, 13 in that order
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  key stray = {35};
  ASSERT_EQ(htable_insert(t.get(), &stray), &stray);
  ASSERT_EQ(htable_remove(t.get(), &stray), &stray);  // one spare cell
  ASSERT_EQ(spare_count(t.get()), 1u);

  htable_clear(t.get());
  // Chain entries before the head of their bucket.
  EXPECT_EQ(released, (std::vector<size_t>{24, 13, 2, 5}));
  EXPECT_EQ(htable_entry_count(t.get()), 0u);
  EXPECT_EQ(htable_used_buckets(t.get()), 0u);
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);
  EXPECT_EQ(spare_count(t.get()), 3u);  // the old one and both chain cells
  EXPECT_EQ(htable_first(t.get()), nullptr);
  EXPECT_EQ(problems(t.get()), "");

  for (key &k : keys)
    EXPECT_EQ(htable_insert(t.get(), &k), &k);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableRelease, FreeReleasesHeadsFirstAndKeepsErrno) {
  htable *t = htable_create(0, nullptr, value_hash, same_value, record_release);
  std::vector<key> keys = {{2}, {13}, {24}, {5}};
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t, &k), &k);
  errno = ERANGE;
  htable_free(t);
  EXPECT_EQ(released, (std::vector<size_t>{2, 24, 13, 5}));
  EXPECT_EQ(errno, ERANGE);
}

TEST_F(HtableRelease, FreeWithoutReleaseFunctionLeavesEntriesAlone) {
  // Entries on the stack: handing one to free() would crash the test.
  htable *t = htable_create(0, nullptr, value_hash, same_value, nullptr);
  key a = {1}, b = {12};
  ASSERT_EQ(htable_insert(t, &a), &a);
  ASSERT_EQ(htable_insert(t, &b), &b);
  htable_free(t);
  EXPECT_EQ(a.value, 1u);
  EXPECT_EQ(b.value, 12u);
}

TEST_F(HtableRelease, StatisticsText) {
  auto statistics = [](const htable *t) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    htable_print_statistics(t, stream);
    fclose(stream);
    std::string s(text, size);
    free(text);
    return s;
  };
  table_ptr t = value_table(0);
  EXPECT_EQ(statistics(t.get()),
            "# entries:         0\n"
            "# buckets:         11\n"
            "# buckets used:    0 (0.00%)\n"
            "max bucket length: 0\n");
  key keys[] = {{0}, {11}, {22}, {1}};
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  EXPECT_EQ(statistics(t.get()),
            "# entries:         4\n"
            "# buckets:         11\n"
            "# buckets used:    2 (18.18%)\n"
            "max bucket length: 3\n");
}

TEST_F(HtableOutOfMemory, CreationReportsENOMEM) {
  for (long budget : {0L, 1L}) {  // the table, then its bucket array
    allocation_budget = budget;
    errno = 0;
    EXPECT_EQ(htable_create(0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  allocation_budget = 2;
  table_ptr t(htable_create(0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_NE(t, nullptr);
}

TEST_F(HtableOutOfMemory, FailedInsertionLeavesTheTableIntact) {
  table_ptr t = value_table(0);
  key k0 = {0}, k1 = {1}, k11 = {11}, k2 = {2};
  ASSERT_EQ(htable_insert(t.get(), &k0), &k0);
  allocation_budget = 0;
  allocation_calls = 0;

  // Lookups and insertions into empty buckets need no memory.
  EXPECT_EQ(htable_lookup(t.get(), &k0), &k0);
  EXPECT_EQ(htable_lookup(t.get(), &k11), nullptr);
  EXPECT_EQ(htable_insert(t.get(), &k1), &k1);
  EXPECT_EQ(allocation_calls, 0);

  // A chain cell cannot be had.
  errno = 0;
  EXPECT_EQ(htable_insert_if_absent(t.get(), &k11, nullptr), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(htable_insert(t.get(), &k11), nullptr);
  EXPECT_EQ(htable_entry_count(t.get()), 2u);
  EXPECT_EQ(htable_lookup(t.get(), &k11), nullptr);
  EXPECT_EQ(problems(t.get()), "");

  allocation_budget = -1;
  EXPECT_EQ(htable_insert(t.get(), &k11), &k11);
  EXPECT_EQ(htable_insert(t.get(), &k2), &k2);
  EXPECT_EQ(values_of(t.get()), (std::unordered_set<size_t>{0, 1, 11, 2}));
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableOutOfMemory, FailedGrowthLeavesTheTableAsItWas) {
  table_ptr t = value_table(0);
  std::vector<key> keys = make_keys(10);
  for (size_t i = 0; i < 9; i++)
    ASSERT_EQ(htable_insert(t.get(), &keys[i]), &keys[i]);
  allocation_budget = 0;
  errno = 0;
  EXPECT_EQ(htable_insert_if_absent(t.get(), &keys[9], nullptr), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);
  EXPECT_EQ(htable_entry_count(t.get()), 9u);
  EXPECT_EQ(htable_lookup(t.get(), &keys[9]), nullptr);
  EXPECT_EQ(problems(t.get()), "");

  allocation_budget = -1;
  EXPECT_EQ(htable_insert(t.get(), &keys[9]), &keys[9]);
  EXPECT_EQ(htable_bucket_count(t.get()), 17u);
}

TEST_F(HtableOutOfMemory, GrowthThatSucceededStaysWhenTheCellFails) {
  table_ptr t = value_table(0);
  std::vector<key> keys = make_keys(9);
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  // The new array is granted; 17 then lands in used bucket 0 of 17 and needs
  // a cell that is refused. The entries are as they were, in a larger table.
  key k17 = {17};
  allocation_budget = 1;
  EXPECT_EQ(htable_insert(t.get(), &k17), nullptr);
  EXPECT_EQ(htable_bucket_count(t.get()), 17u);
  EXPECT_EQ(htable_entry_count(t.get()), 9u);
  EXPECT_EQ(htable_lookup(t.get(), &k17), nullptr);
  EXPECT_EQ(problems(t.get()), "");
  for (key &k : keys)
    EXPECT_EQ(htable_lookup(t.get(), &k), &k);
}

// A rehash into far fewer buckets needs many new chain cells. Failing the
// allocator at each point in turn, on a freshly built table each time, makes
// the move run out at every possible place and roll back, each time leaving
// the old table whole.
TEST_F(HtableOutOfMemory, RehashRollsBackAtEveryFailurePoint) {
  std::vector<key> keys = make_keys(300);
  auto build = [&] {
    table_ptr t(htable_create(1000, nullptr, mixed_hash, same_value, nullptr));
    for (key &k : keys)
      EXPECT_EQ(htable_insert(t.get(), &k), &k);
    return t;
  };
  const std::unordered_set<size_t> all = values_of(build().get());
  ASSERT_EQ(all.size(), keys.size());

  long failures = 0;
  for (long budget = 0;; budget++) {
    SCOPED_TRACE("allocations granted: " + std::to_string(budget));
    table_ptr t = build();
    const size_t used = htable_used_buckets(t.get());
    ASSERT_EQ(htable_bucket_count(t.get()), 1259u);
    const size_t cells = spare_count(t.get()) + keys.size() - used;
    allocation_budget = budget;
    errno = 0;
    bool ok = htable_rehash(t.get(), 0);
    allocation_budget = -1;
    if (ok) {
      EXPECT_EQ(htable_bucket_count(t.get()), 11u);
      EXPECT_EQ(problems(t.get()), "");
      EXPECT_EQ(values_of(t.get()), all);
      // The cells the move took from the allocator stay with the table.
      EXPECT_EQ(spare_count(t.get()) + keys.size() - 11, cells + budget - 1);
      break;
    }
    failures++;
    ASSERT_EQ(errno, ENOMEM);
    ASSERT_EQ(htable_bucket_count(t.get()), 1259u);
    ASSERT_EQ(htable_used_buckets(t.get()), used);
    ASSERT_EQ(htable_entry_count(t.get()), keys.size());
    ASSERT_EQ(problems(t.get()), "");
    ASSERT_EQ(values_of(t.get()), all);
    for (key &k : keys)
      ASSERT_EQ(htable_lookup(t.get(), &k), &k);
    // Nothing is lost: the cells granted before the failure are spare now.
    ASSERT_EQ(spare_count(t.get()) + keys.size() - used,
              cells + (budget > 0 ? budget - 1 : 0));
    ASSERT_LT(budget, 1000) << "the rehash never succeeded";
  }
  // The array was refused, then each of the many cells the move needed.
  EXPECT_GT(failures, 250);
}

// A hash that disturbs errno, as any caller's function may.
size_t errno_clobbering_hash(const void *entry, size_t bucket_count) {
  errno = EDOM;
  return value_hash(entry, bucket_count);
}

// The move from 11 to 13 buckets runs out at 38, after 25 took the cell that
// 11 freed. Putting back head by head would return 11 to bucket 0 behind 0
// before that cell is free again; the rollback must manage without memory.
TEST_F(HtableOutOfMemory, RollbackNeedsNoMemory) {
  table_ptr t(htable_create(0, nullptr, errno_clobbering_hash, same_value, nullptr));
  key keys[] = {{0}, {11}, {12}, {25}, {38}};
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  allocation_budget = 1;  // the new array only
  allocation_calls = 0;
  errno = 0;
  EXPECT_FALSE(htable_rehash(t.get(), 10));
  EXPECT_EQ(errno, ENOMEM);  // the cause, whatever ran afterwards
  EXPECT_EQ(allocation_calls, 2);
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);
  EXPECT_EQ(problems(t.get()), "");
  for (key &k : keys)
    EXPECT_EQ(htable_lookup(t.get(), &k), &k);

  allocation_budget = -1;
  EXPECT_TRUE(htable_rehash(t.get(), 10));
  EXPECT_EQ(htable_bucket_count(t.get()), 13u);
  EXPECT_EQ(values_of(t.get()), (std::unordered_set<size_t>{0, 11, 12, 25, 38}));
}

// After a failed attempt the cells already granted are kept, so a retry needs
// fewer; and growing back needs the new array only.
TEST_F(HtableOutOfMemory, RetriedRehashReusesGrantedCells) {
  table_ptr t(htable_create(1000, nullptr, mixed_hash, same_value, nullptr));
  std::vector<key> keys = make_keys(300);
  for (key &k : keys)
    ASSERT_EQ(htable_insert(t.get(), &k), &k);
  const std::unordered_set<size_t> all = values_of(t.get());

  long attempts = 0;
  do {
    attempts++;
    allocation_budget = 20;
  } while (!htable_rehash(t.get(), 0) && attempts < 100);
  allocation_budget = -1;
  EXPECT_EQ(htable_bucket_count(t.get()), 11u);
  EXPECT_GT(attempts, 10);  // about 290 cells, 19 at a time
  EXPECT_LT(attempts, 100);
  EXPECT_EQ(values_of(t.get()), all);

  allocation_budget = 1;
  EXPECT_TRUE(htable_rehash(t.get(), 1000));
  EXPECT_EQ(htable_bucket_count(t.get()), 1259u);
  EXPECT_EQ(values_of(t.get()), all);
  EXPECT_EQ(problems(t.get()), "");
}

TEST_F(HtableOutOfMemory, FailedShrinkStillRemovesAndDropsSpareCells) {
  table_ptr t = value_table(100, &shrink_tuning);
  std::vector<key> keys(100);
  for (size_t i = 0; i < keys.size(); i++) {
    keys[i].value = i < 90 ? i : i - 90 + 127;  // the last ten chain in buckets 0-9
    ASSERT_EQ(htable_insert(t.get(), &keys[i]), &keys[i]);
  }
  for (size_t i = 89; i >= 26; i--)
    ASSERT_EQ(htable_remove(t.get(), &keys[i]), &keys[i]);
  for (size_t i = 90; i < 95; i++)  // five chain cells to the spare list
    ASSERT_EQ(htable_remove(t.get(), &keys[i]), &keys[i]);
  ASSERT_EQ(htable_used_buckets(t.get()), 26u);
  ASSERT_EQ(spare_count(t.get()), 5u);

  allocation_budget = 0;
  EXPECT_EQ(htable_remove(t.get(), &keys[25]), &keys[25]);
  EXPECT_EQ(htable_bucket_count(t.get()), 127u);
  EXPECT_EQ(htable_entry_count(t.get()), 30u);
  EXPECT_EQ(spare_count(t.get()), 0u);
  EXPECT_EQ(problems(t.get()), "");
  for (size_t i = 0; i < 25; i++)
    EXPECT_EQ(htable_lookup(t.get(), &keys[i]), &keys[i]);
  for (size_t i = 95; i < 100; i++)
    EXPECT_EQ(htable_lookup(t.get(), &keys[i]), &keys[i]);
}

// Random operations against a model set, with the allocator failing now and
// then, and every invariant checked after each step.
TEST_F(HtableRandomized, AgreesWithAModelSet) {
  const htable_tuning *tunings[] = {&default_htable_tuning, &shrink_tuning, &bucket_tuning,
                                    &half_load_tuning};
  constexpr size_t value_range = 400;
  // Two entries per value, so that equal entries at other addresses come up.
  std::vector<key> first = make_keys(value_range), second = make_keys(value_range);

  for (size_t round = 0; round < std::size(tunings); round++) {
    SCOPED_TRACE("tuning " + std::to_string(round));
    std::mt19937_64 random(round + 1);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    table_ptr t(htable_create(below(50), tunings[round], mixed_hash, same_value, nullptr));
    ASSERT_NE(t, nullptr);
    std::unordered_set<size_t> model;

    for (int step = 0; step < 4000; step++) {
      SCOPED_TRACE("step " + std::to_string(step));
      size_t v = below(value_range);
      key *entry = below(2) ? &first[v] : &second[v];
      bool starve = below(8) == 0;
      allocation_budget = starve ? static_cast<long>(below(3)) : -1;
      size_t op = below(100);
      if (op < 45) {
        void *matched = nullptr;
        int r = htable_insert_if_absent(t.get(), entry, &matched);
        if (model.count(v)) {
          ASSERT_EQ(r, 0);
          ASSERT_EQ(value_of(matched), v);
        } else if (r == 1) {
          model.insert(v);
        } else {
          ASSERT_EQ(r, -1);
          ASSERT_TRUE(starve) << "insertion failed with memory available";
          ASSERT_EQ(errno, ENOMEM);
        }
      } else if (op < 75) {
        void *removed = htable_remove(t.get(), entry);
        if (model.erase(v))
          ASSERT_TRUE(removed && value_of(removed) == v);
        else
          ASSERT_EQ(removed, nullptr);
      } else if (op < 94) {
        long calls = allocation_calls;
        void *found = htable_lookup(t.get(), entry);
        ASSERT_EQ(allocation_calls, calls);
        if (model.count(v))
          ASSERT_TRUE(found && value_of(found) == v);
        else
          ASSERT_EQ(found, nullptr);
      } else if (op < 99) {
        size_t size = below(600);
        size_t before = htable_bucket_count(t.get());
        bool ok = htable_rehash(t.get(), size);
        ASSERT_TRUE(ok || starve);
        ASSERT_EQ(htable_bucket_count(t.get()),
                  ok ? bucket_count_for(size, t->tuning) : before);
      } else {
        htable_clear(t.get());
        model.clear();
      }
      allocation_budget = -1;
      ASSERT_EQ(problems(t.get()), "");
      ASSERT_EQ(htable_entry_count(t.get()), model.size());
      ASSERT_EQ(values_of(t.get()), model);
    }
  }
}

}
}
