// Another client on the bus for the bus tests.
//
//   bus_child respond <stop file>   joins as 10011: query 7 answers {"state":1,"echo":<payload>},
//                                   query 9 throws; handler 50 throws on a payload that is not an
//                                   object and otherwise sends {"ok":1} back as msg 51 to 10008.
//   bus_child send <msg_id> <json>  sends one packet to 10008 as 10011 and exits.
//   bus_child ask <bytes>           joins as 10008, asks 10011 query 7 with a text of that many bytes
//                                   and waits for the answer to message 50; exits 0 when both came.
//   bus_child forge <msg_id>        writes forged records on the Global channel of 10008 (first
//                                   fragments announcing 16 MiB, chunk records naming stores nobody
//                                   made, messages too long to be packets), then joins as 10011 and
//                                   sends one valid packet <msg_id> {"stop":1} to 10008; exits 0 when
//                                   every record and the packet went out.
//   bus_child post <channel> <bytes> <fill>
//                                   sends one message of that many bytes of <fill> on the Global
//                                   channel as a sender of its own; exits 0 when it went out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "ipc/ipc_manager.h"
#include "ipc/shm/channel.h"
#include "ipc/shm/slot_queue.h"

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
  if (mode == "forge") {
    using namespace ipc::shm;
    IpcChannel ch("Installer", true);
    if (!ch.Connect(IpcChannel::kSender)) return 3;
    // Waits for room as a patient sender would, so that nothing is forced past the receiver.
    auto push = [&](const SlotMessage& r) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        const PushResult got = Push(ch.queue(), r);
        if (got == PushResult::kOk) return true;
        if (got == PushResult::kNoReader || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    };
    auto record = [](uint32_t msg_id, int64_t size, bool storage, int32_t chunk) {
      SlotMessage r{};
      r.conn_id = 0xFFFFFF00u;
      r.msg_id = msg_id;
      r.remain = static_cast<int32_t>(size - 64);
      r.storage = storage ? 1 : 0;
      if (storage) std::memcpy(r.data, &chunk, sizeof chunk);
      return r;
    };
    uint32_t id = 100000;
    for (int i = 0; i < 3000; ++i) {
      if (!push(record(id++, 16 << 20, false, 0))) return 4;
    }
    for (int i = 0; i < 150; ++i) {
      if (!push(record(id++, 65 + 1024 * (i + 1) * 97, true, 31))) return 5;
    }
    for (int32_t chunk = 0; chunk < 8; ++chunk) {
      if (!push(record(id++, 16 << 20, true, chunk))) return 6;
    }
    // Long messages sent the real way, in chunks: texts a receiver would take seconds to parse.
    const std::string big = ipc::json{{"from", 10011}, {"to", 10008}, {"msg_id", std::stoi(argv[2])},
                                      {"data", std::string(2 << 20, 'j')}}.dump();
    for (int i = 0; i < 20; ++i) {
      if (!ch.Send(1000, big.c_str(), big.size() + 1)) return 7;
    }
    ipc::Initialize(10011);
    auto p = std::make_shared<ipc::IpcPacket>(ipc::MakeSelfPacket(10008, std::stoi(argv[2]), ipc::json{{"stop", 1}}, false));
    const bool ok = ipc::Send(p);
    // With a marker named, the sender stays until the receiver says it read the stop, so that a
    // loaded machine's slow receiver is not raced against the sender's exit.
    if (argc >= 4) {
      for (int i = 0; i < 1200 && !std::filesystem::exists(argv[3]); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ipc::Uninitialize(false);
    return ok ? 0 : 1;
  }
  if (mode == "post" && argc >= 5) {
    ipc::shm::InitProcessObjects();
    ipc::shm::IpcChannel ch(argv[2], true);
    if (!ch.Connect(ipc::shm::IpcChannel::kSender)) return 3;
    const std::string message(std::stoul(argv[3]), argv[4][0]);
    return ch.Send(1000, message.data(), message.size()) ? 0 : 1;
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
