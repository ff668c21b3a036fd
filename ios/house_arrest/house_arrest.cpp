/*
 * Asks the house arrest service to vend one app's container, then hands the same connection to an
 * AFC client. The vend request and its reply are one property list each way, and the switch to AFC
 * comes only after a reply of "Complete".
 */
#include "ios/house_arrest/house_arrest.h"

#include "platform/net/net.h"
#include "ios/error_text.h"
#include "ios/lockdown.h"
#include "ios/plist_codec.h"
#include "platform/plist/mapping.h"

namespace ios::house_arrest {

ql::Status vendContainer(const ql::Context& ctx, DeviceConnectionInterface& conn, std::string_view bundleID) {
  TRY(ctx.Err());
  ql::plist::Dict request{{"Command", "VendContainer"}, {"Identifier", std::string(bundleID)}};
  auto frame =
      TRY_WRAP(PlistCodec().Encode(request), "vendContainer Encoding cannot fail unless the encoder is broken");
  std::shared_ptr<ql::net::Stream> stream = conn.Conn();
  ql::net::ContextBinding bind(ctx, *stream);
  if (auto st = conn.Send(frame); !st) return ql::Fail(bind.Err(st.error()));
  std::shared_ptr<ql::net::Stream> reader = conn.Reader();
  auto body = PlistCodec().Decode(ctx, reader.get());
  if (!body) return ql::Fail(bind.Err(body.error()));
  vendContainerResponse reply;
  TRY(ql::plist::UnmarshalInto(std::span<const uint8_t>(*body), reply));
  // Success is this exact status. Otherwise the device's own error text is used if it sent one,
  // cut to kMaxErrorText, and a fixed text if not.
  if (reply.Status == "Complete") return {};
  if (!reply.Error.empty()) return ql::Fail(CutForError(reply.Error));
  return ql::Fail("unknown error during vendcontainer");
}

ql::Result<afc::Client> New(const ql::Context& ctx, const DeviceEntry& device, std::string_view bundleID) {
  auto conn = TRY(ConnectToService(ctx, device, kServiceName));
  if (auto st = vendContainer(ctx, *conn, bundleID); !st) {
    (void)conn->Close();
    // The caller gets no client to close on this path, so the connection is closed above.
    return ql::Fail(std::move(st).error());
  }
  return afc::NewFromConn(std::move(conn));
}

}  // namespace ios::house_arrest
