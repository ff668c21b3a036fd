// The steps both mounters share on one service connection, and the bits the package's files share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ios/error_text.h"
#include "ios/imagemounter/imagemounter.h"
#include "platform/base/format.h"
#include "platform/net/net.h"

namespace ios::imagemounter {

// A device's reply as the messages show it, cut short so a huge reply cannot make a huge text.
std::string replyText(const ql::plist::Value& reply);
// The Error of a device's reply, with its DetailedError when it has one.
std::string deviceError(const ql::plist::Value& reply);

// One framed request or reply; a failure reads "<failure>: <cause>" (the context's error when it ended).
ql::Status writeRequest(const ql::Context& ctx, PlistCodecReadWriter& rw, const ql::plist::Dict& request,
                        std::string_view failure);
ql::Result<ql::plist::Value> readReply(const ql::Context& ctx, PlistCodecReadWriter& rw, std::string_view failure);

ql::Result<std::vector<Bytes>> listImages(const ql::Context& ctx, PlistCodecReadWriter& rw, std::string_view imageType,
                                          const ql::SemVer& version);
ql::Status sendUploadRequest(const ql::Context& ctx, PlistCodecReadWriter& rw, std::string_view imageType,
                             const Bytes& signature, uint64_t size);
ql::Status waitForUploadComplete(const ql::Context& ctx, PlistCodecReadWriter& rw);
ql::Status hangUp(const ql::Context& ctx, PlistCodecReadWriter& rw);
// Copies the whole file to the connection; the count of bytes written.
ql::Result<uint64_t> uploadFile(const ql::Context& ctx, const std::string& path, ql::net::Stream& writer,
                                std::string_view openFailure);

// The service connection on the route that fits the device.
ql::Result<std::unique_ptr<DeviceConnectionInterface>> connectMounter(const ql::Context& ctx,
                                                                      const DeviceEntry& device);

}  // namespace ios::imagemounter
