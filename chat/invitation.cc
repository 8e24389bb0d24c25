// A new invitation for -new and the joiner's side of one a link carries.
#include "chat/invitation.h"

#include "chat/options.h"
#include "core/invite.h"
#include "core/text.h"

namespace chat {

core::RoomInvite NewInvitation(Botan::RandomNumberGenerator& rng, const securechannel::PublicIdentity& me) {
  core::RoomInvite inv;
  inv.side = core::RoomInvite::Side::kInviter;
  inv.commitment = core::IdentityCommitment(me);
  // Drawn anew on each call, so the link must be built from the same returned object the session
  // keeps.
  inv.secret = rng.random_vec(core::kInviteSecretSize);
  return inv;
}

// Does not look at invite.side; only the commitment and secret go into the fragment.
std::string InvitationLink(std::string_view relay, std::string_view room, const core::RoomInvite& invite) {
  return ShareLink(relay, core::FormatInviteFragment(room, invite.commitment, invite.secret));
}

core::RoomInvite TakeInvitation(std::string& room) {
  core::InviteLink link = core::ParseInviteFragment(room);
  core::RoomInvite inv;
  // The commitment alone decides: without one, room has not been written yet and inv is still
  // default-constructed.
  if (!link.commitment) return inv;
  inv.side = core::RoomInvite::Side::kJoiner;
  inv.commitment = *link.commitment;
  inv.secret = std::move(link.secret);
  // Only this path trims; a plain room returned above keeps its surrounding spaces.
  room = core::TrimSpace(link.room);
  return inv;
}

}  // namespace chat
