// The master: it puts every device into one group, which all the P2P servers serve.
#pragma once

#include <string>
#include <vector>

#include "switchboard.h"

namespace standin {

class Master {
public:
    explicit Master(const std::vector<std::string>& servers);

    void handle(const lab::Packet& packet, const Route& sender) const;

private:
    std::vector<std::string> units_;
};

}  // namespace standin
