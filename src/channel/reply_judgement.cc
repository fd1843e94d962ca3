/*
 * Derives a request's status from the reply header, testing for a body, an unsolicited message and
 * a negative answer, in that order, before the request type counts.
 */
#include "channel/reply_judgement.h"

namespace tarnwick::channel {

Status JudgeReply(const FrameHeader& reply, uint8_t request_type) {
  if (reply.length != 0) return kStatusSuccess;
  if (reply.id == 0) return kStatusNoData;
  const Status answer = static_cast<Status>(reply.fn);
  if (answer < 0) return answer;
  switch (request_type) {
    case kTypeList:
      return answer == kStatusNoData ? kStatusNoData : kStatusEmptyReply;
    case kTypeMessage:
      return answer;
    default:
      return kStatusEmptyReply;
  }
}

}  // namespace tarnwick::channel
