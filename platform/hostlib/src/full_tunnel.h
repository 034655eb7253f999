#pragma once
// Whether a tunnel takes a whole address family, however the gateway writes
// it: one /0, or routes that together cover the family (0.0.0.0/1 and
// 128.0.0.0/1, or finer pieces).
#include <vector>

#include "local_subnets.h"

namespace kovplatform::detail {

// Whether the prefixes of the family together hold every address of it.
bool covers_family(const std::vector<Prefix>& prefixes, int family);

// The families to hold back: a tunnel that takes every address of one
// family and none of the other holds the other back, or that family would
// leave by the outer link. AF_INET and AF_INET6, in that order.
std::vector<int> held_back_families(const std::vector<Prefix>& inclusions);

}  // namespace kovplatform::detail
