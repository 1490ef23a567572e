// A simulated PTP body driven directly, as a transport drives it: operations
// in with rising transaction ids, replies out, the control ops beside.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ptpsim/ptpsim.h"

namespace ptptest {

struct BodySession {
  std::unique_ptr<ptpsim::Rig> rig;
  std::shared_ptr<ptpsim::Body> body;
  std::uint32_t tid = 0;

  // The world's first body.
  explicit BodySession(const nlohmann::json& world) {
    std::string error;
    rig = ptpsim::Rig::fromWorld(world, &error);
    EXPECT_TRUE(rig) << error;
    body = rig->bodies().at(0);
  }
  ptpsim::Reply op(std::uint16_t code, std::vector<std::uint32_t> params = {}, std::string data = {}) {
    return body->perform(ptpsim::Operation{code, ++tid, std::move(params)}, data);
  }
  nlohmann::json control(nlohmann::json req) { return rig->control(req); }
};

}  // namespace ptptest
