#include "ipc/ipc_manager.h"

#include <unistd.h>

#include "common/log/install_logger.h"

namespace ipc {

std::string LivenessMutexName(int32_t client_type, bool global) {
  return std::string(global ? "Global\\" : "") + "quenlix_ipc_inited_" + ClientTypeName(client_type);
}

bool IsLivenessTested(int32_t client_type) {
  if (client_type < 10001 || client_type > 10018) return false;
  return ((0x24027u >> (client_type - 10001)) & 1u) != 0;
}

IpcManager::IpcManager()
    : handler_(std::make_shared<IpcMsgHandler>()),
      responder_(std::make_shared<IpcQueryResponser>()),
      monitor_(std::make_shared<IpcQualityMonitor>()) {
  // The receive loop uses the channel layer's process objects until the manager is gone.
  shm::InitProcessObjects();
}

IpcManager::~IpcManager() {
  // A process that leaves without Uninitialize: end the receive loop before its channel goes.
  stopping_.store(true);
}

IpcManager& IpcManager::Instance() {
  static IpcManager manager;
  return manager;
}

void Initialize(int32_t client_type) {
  static std::once_flag once;
  std::call_once(once, [client_type] {
    IpcManager& m = IpcManager::Instance();
    m.client_type_.store(client_type);
    m.stopping_.store(false);
    m.receiver_ = std::make_unique<IpcReceiver>();
    m.receiver_->Start();
    // Owned by this thread while the process is on the bus; other processes test its presence.
    auto created = platform::NamedMutex::Create(LivenessMutexName(client_type, IsProcessElevated()), true);
    m.liveness_ = std::move(created.mutex);
  });
}

void Uninitialize(bool save_statistics) {
  static std::once_flag once;
  std::call_once(once, [save_statistics] {
    IpcManager& m = IpcManager::Instance();
    m.stopping_.exchange(true);
    if (m.receiver_) {
      // The loop waits for a message in slices of 2 s: it is woken, not waited out.
      m.receiver_->Interrupt();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      if (!m.receiver_->WaitLoop(deadline) && m.client_type() == 10006) ::_exit(0);
      m.receiver_.reset();  // waits for the loop, then closes the channel
    }
    if (m.liveness_) {
      m.liveness_->Release();
      m.liveness_.reset();
    }
    const size_t left = m.workers_.JoinAll(std::chrono::steady_clock::now() + kWorkerJoinTimeout);
    if (left != 0) QLOG("ipc: {} handler threads still running at shutdown", left);
    if (save_statistics && m.monitor_) {
      m.monitor_->SaveSendStatistics();
      m.monitor_->SaveRecvStatistics();
    }
  });
}

bool IsClientAlive(int32_t client_type, bool global) {
  if (!IsLivenessTested(client_type)) return true;
  return platform::NamedMutex::Open(LivenessMutexName(client_type, global)).mutex != nullptr;
}

IpcPacket MakeSelfPacket(int32_t to, int32_t msg_id, const json& data, bool handle_self_ipc) {
  return IpcPacket(IpcManager::Instance().client_type(), to, msg_id, data, handle_self_ipc);
}

bool Send(const IpcPacketPtr& packet, std::optional<bool> global) {
  if (!packet) return false;
  IpcManager& m = IpcManager::Instance();
  const std::string name = ClientTypeName(packet->to);
  if (name == "UNKNOWN") return false;
  if (m.stopping()) return false;
  const bool ns = global ? *global : IsClientAlive(packet->to, true);
  if (!IsClientAlive(packet->to, ns)) return false;
  bool ok = false;
  {
    ChannelHolder holder(name, ns, shm::IpcChannel::kSender);
    packet->send_time_us = NowMicrosSinceEpoch();
    const std::string text = PacketWireText(*packet);
    if (holder.connected) ok = holder.channel->Send(0, text.data(), text.size());
  }
  m.monitor()->CountSend({packet->from, packet->to, packet->msg_id}, ok);
  return ok;
}

}  // namespace ipc
