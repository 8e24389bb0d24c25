// Invitations on the command line: a new one for -new, its link, and the one a link or code someone sent carries.
#pragma once

#include <botan_all.h>

#include <string>
#include <string_view>

#include "core/room_session.h"
#include "securechannel/identity.h"

namespace chat {

// The inviter's side of a new invitation: this identity's commitment and a
// fresh one-time secret. The process keeps it for its lifetime; nothing is
// stored, so the link is good for this run only.
core::RoomInvite NewInvitation(Botan::RandomNumberGenerator& rng, const securechannel::PublicIdentity& me);

// The page link to share: the room and the invitation's fields in its fragment.
std::string InvitationLink(std::string_view relay, std::string_view room, const core::RoomInvite& invite);

// Splits an invitation off a room name taken from a link or typed as a code
// ("ROOM~COMMITMENT~SECRET"): room becomes its room part and the joiner's side
// is returned. A name of any other shape is a plain room, left as it is, and
// the side is kNone.
core::RoomInvite TakeInvitation(std::string& room);

}  // namespace chat
