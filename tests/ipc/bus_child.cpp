// Another client on the bus for the bus tests.
//
//   bus_child respond <stop file>   joins as 10011: query 7 answers {"state":1,"echo":<payload>},
//                                   query 9 throws; handler 50 throws on a payload that is not an
//                                   object and otherwise sends {"ok":1} back as msg 51 to 10008.
//   bus_child send <msg_id> <json>  sends one packet to 10008 as 10011 and exits.
//   bus_child ask <bytes>           joins as 10008, asks 10011 query 7 with a text of that many bytes
//                                   and waits for the answer to message 50; exits 0 when both came.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "ipc/ipc_manager.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "respond") {
    ipc::Initialize(10011);
    auto& m = ipc::IpcManager::Instance();
    m.responder()->Register({7, [](const ipc::json& q) { return ipc::json{{"state", 1}, {"echo", q}}; }});
    m.responder()->Register({9, [](const ipc::json&) -> ipc::json { throw std::runtime_error("bad query"); }});
    m.handler()->Register({50, [](ipc::IpcPacketPtr p) {
                             const int v = p->data.at("value").get<int>();  // throws on other shapes
                             auto reply = std::make_shared<ipc::IpcPacket>(
                                 ipc::MakeSelfPacket(10008, 51, ipc::json{{"ok", v}}, false));
                             return ipc::Send(reply);
                           }});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(argv[2]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ipc::Uninitialize(false);
    return 0;
  }
  if (mode == "ask") {
    ipc::Initialize(10008);
    std::atomic<int> answered{0};
    ipc::IpcManager::Instance().handler()->Register({51, [&](ipc::IpcPacketPtr) { return ++answered, true; }});
    const std::string text(std::stoul(argv[2]), 'q');
    auto answer = ipc::IpcQuerier::Query(10011, ipc::QueryId{7}, ipc::json{{"text", text}}, 10000).get();
    const bool sent = ipc::Send(std::make_shared<ipc::IpcPacket>(
        ipc::MakeSelfPacket(10011, 50, ipc::json{{"value", 1}, {"text", text}}, false)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ipc::Uninitialize(true);
    return answer && (*answer)["echo"]["text"] == text && sent && answered == 1 ? 0 : 1;
  }
  if (mode == "send" && argc >= 4) {
    ipc::Initialize(10011);
    auto p = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10008, std::stoi(argv[2]), ipc::json::parse(argv[3]), false));
    const bool ok = ipc::Send(p);
    ipc::Uninitialize(false);
    return ok ? 0 : 1;
  }
  return 2;
}
