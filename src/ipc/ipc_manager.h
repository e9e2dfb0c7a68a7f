// One process's membership of the message bus: its client type, its receive loop, its liveness mutex
// and the sending of packets to other clients' channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/ipc_packet.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_receiver.h"
#include "ipc/quality_monitor.h"
#include "platform/named_mutex.h"

namespace ipc {

// "{Global\|}quenlix_ipc_inited_<channel name>"
std::string LivenessMutexName(int32_t client_type, bool global);
// Client types whose presence is tested through their liveness mutex.
bool IsLivenessTested(int32_t client_type);

// How long `Uninitialize` waits for handler and responder threads to end.
inline constexpr std::chrono::seconds kWorkerJoinTimeout{5};

class IpcManager {
 public:
  static IpcManager& Instance();

  int32_t client_type() const { return client_type_.load(); }
  bool stopping() const { return stopping_.load(); }
  const std::shared_ptr<IpcMsgHandler>& handler() const { return handler_; }
  const std::shared_ptr<IpcQueryResponser>& responder() const { return responder_; }
  const std::shared_ptr<IpcQualityMonitor>& monitor() const { return monitor_; }
  WorkerThreads& workers() { return workers_; }

 private:
  IpcManager();
  ~IpcManager();
  friend void Initialize(int32_t);
  friend void Uninitialize(bool);

  std::atomic<int32_t> client_type_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::NamedMutex> liveness_;
  std::shared_ptr<IpcMsgHandler> handler_;
  std::shared_ptr<IpcQueryResponser> responder_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::shared_ptr<IpcQualityMonitor> monitor_;
  WorkerThreads workers_;
};

void Initialize(int32_t client_type);
void Uninitialize(bool save_statistics);
bool Send(const IpcPacketPtr& packet, std::optional<bool> global = std::nullopt);
IpcPacket MakeSelfPacket(int32_t to, int32_t msg_id, const json& data, bool handle_self_ipc);
bool IsClientAlive(int32_t client_type, bool global);

}  // namespace ipc
