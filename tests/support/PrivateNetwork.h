// Runs a test's subject in a forked child with a network namespace of its own, where it may bind
// 127.0.0.1:443 (the usage-report port) without touching the machine's network or other tests.
// Needs root (the suite runs as root); the caller skips otherwise.
#pragma once

#include <functional>
#include <string>

namespace skvtest {

struct PrivateNetworkResult {
    bool available = true;  // false: no namespace could be made here (output says why); skip
    bool ran = false;       // the subject ran and reported (false also when the child died)
    std::string output;     // what the subject returned
};

// The subject runs in the child with loopback up; its returned text comes back through a pipe.
PrivateNetworkResult RunInPrivateNetwork(const std::function<std::string()>& subject, int deadlineMs = 60000);

}  // namespace skvtest
