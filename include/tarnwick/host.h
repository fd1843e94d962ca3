// The host's objects as the plug-in calls them: IPluginHost (given to the
// entry point), IHttpSession (one HTTP request being served) and IHttpReqPack
// (a request that can be changed and serialised).
//
// Slots are virtual-table positions from 0 and part of the binary interface.
// Slots the plug-in does not use are reserved operations with an empty body,
// so that every used slot keeps its number and an implementer need not write
// them. None of these has a virtual destructor: the host owns its objects and
// IHttpReqPack is given back through its own Release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick/callback_records.h"
#include "tarnwick/callbacks.h"
#include "tarnwick/registration.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick {

class IHttpReqPack {
 public:
  virtual void ReservedSlot0() {}
  // 1: gives the request back to the host.
  virtual void Release() = 0;
  virtual void ReservedSlot2() {}
  virtual void ReservedSlot3() {}
  virtual void ReservedSlot4() {}
  virtual void ReservedSlot5() {}
  virtual void ReservedSlot6() {}
  // 7: a short description of the request, delivered to `sink` in pieces.
  virtual void GetSummary(const ByteSink& sink) = 0;
  virtual void ReservedSlot8() {}
  virtual void ReservedSlot9() {}
  // 10: replaces the request target with `length` characters at `target`.
  virtual void SetTarget(const char* target, std::size_t length) = 0;
  virtual void ReservedSlot11() {}
  // 12: sets header field `name` to `value`, replacing an existing one.
  virtual void SetHeader(const char* name, const char* value) = 0;
  virtual void ReservedSlot13() {}
  // 14: the whole request in HTTP wire form, delivered to `sink` in pieces.
  virtual void Serialize(const ByteSink& sink) = 0;

 protected:
  ~IHttpReqPack() = default;
};

class IHttpSession {
 public:
  virtual void ReservedSlot0() {}
  virtual void ReservedSlot1() {}
  virtual void ReservedSlot2() {}
  virtual void ReservedSlot3() {}
  // 4: sends a complete answer; true when it was sent.
  virtual bool Respond(uint32_t http_status, const char* content_type, const char* body,
                       std::size_t length) = 0;
  // 5: the request body and its length; valid while the handler runs.
  virtual const void* GetBody(std::size_t* length) = 0;
  virtual void ReservedSlot6() {}
  virtual void ReservedSlot7() {}
  virtual void ReservedSlot8() {}
  virtual void ReservedSlot9() {}
  virtual void ReservedSlot10() {}
  virtual void ReservedSlot11() {}
  virtual void ReservedSlot12() {}
  virtual void ReservedSlot13() {}
  virtual void ReservedSlot14() {}
  // 15: the request, to be given back with IHttpReqPack::Release.
  virtual IHttpReqPack* GetRequest() = 0;
  // 16: sends `length` bytes unchanged as the whole answer. The host copies
  // `completion` and calls the copy once, later, on any thread, then destroys it.
  virtual bool SendRaw(const void* bytes, std::size_t length, const SendCompletion& completion) = 0;

 protected:
  ~IHttpSession() = default;
};

class IPluginHost {
 public:
  // 0: registers the plug-in; 0 means the host keeps the plug-in object.
  // `reserved` is 0.
  virtual Status Register(const PluginRegistration* registration, uint32_t reserved) = 0;
  // 1: ends a host read with its outcome; `data` is valid during the call only.
  virtual Status Complete(HostReadRequest* request, const StatusBlock* status,
                          const void* data) = 0;
  virtual void ReservedSlot2() {}
  virtual void ReservedSlot3() {}
  virtual void ReservedSlot4() {}
  virtual void ReservedSlot5() {}
  virtual void ReservedSlot6() {}
  // 7: adds an HTTP handler for targets that begin with a slash and `name`.
  // The host copies `handler`. `reserved` is 0.
  virtual Status AddHttpHandler(const char* name, const HttpHandler& handler,
                                uint32_t reserved) = 0;
  virtual void ReservedSlot8() {}
  // 9: a server message without a name; `bytes` valid during the call only.
  // `reserved` is 0.
  virtual Status DeliverServerMessage(uint32_t reserved, const void* bytes, uint32_t length) = 0;
  // 10: registers (kPluginCallbackRegister) or withdraws (kPluginCallbackWithdraw)
  // the plug-in callback `function` with `context` under `name`.
  virtual Status RegisterPluginCallback(const char* name, PluginCallbackFn function, void* context,
                                        uint32_t flag) = 0;
  // 11: a named server message; record and data valid during the call only.
  virtual Status DeliverNamedMessage(const char* name, const ServerMessageRecord* message,
                                     const ServerMessageCallback* callback) = 0;
  virtual void ReservedSlot12() {}
  virtual void ReservedSlot13() {}
  virtual void ReservedSlot14() {}
  virtual void ReservedSlot15() {}
  virtual void ReservedSlot16() {}
  virtual void ReservedSlot17() {}
  // 18: the session value the plug-in sends in its tunnel handshake.
  virtual uint64_t SessionValue() = 0;

 protected:
  ~IPluginHost() = default;
};

}  // namespace tarnwick
