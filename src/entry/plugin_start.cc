/*
 * Starts the object before the host learns of it, so the host is only handed one whose Start
 * succeeded.
 */
#include "entry/plugin_start.h"

#include "tarnwick/registration.h"

namespace tarnwick::entry {

Status StartAndRegister(CDataFactory* factory, IPluginHost* host, uint64_t cache_bytes,
                        uint16_t host_value) {
  Status status = factory->Start(cache_bytes, host_value);
  if (status != kStatusSuccess) {
    CDataFactory::Destroy(factory);
    return status;
  }
  // This record is a local, so the pointer given to Register is good only until this function
  // returns.
  PluginRegistration registration;
  registration.id = kPluginId;
  registration.value = kPluginRegistrationValue;
  registration.plugin = factory;
  status = host->Register(&registration, 0);
  if (status != kStatusSuccess) {
    CDataFactory::Destroy(factory);
    return status;
  }
  return kStatusSuccess;
}

}  // namespace tarnwick::entry
