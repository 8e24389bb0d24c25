// Messenger page script, assembled at build time: the modules of app/ in this order, sharing one strict scope.
(function () {
  'use strict';

@INCLUDE:vendor/qrcode-generator.js@
@INCLUDE:app/texts.js@
@INCLUDE:app/base.js@
@INCLUDE:app/view.js@
@INCLUDE:app/link.js@
@INCLUDE:app/trust.js@
@INCLUDE:app/qr.js@
@INCLUDE:app/reconnect.js@
@INCLUDE:app/notify.js@
@INCLUDE:app/phone.js@
@INCLUDE:app/controller.js@
@INCLUDE:app/vault.js@
@INCLUDE:app/boot.js@
}());
