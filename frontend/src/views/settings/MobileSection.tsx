// The Mobile settings tab: pairing this desktop with a phone's servers, and the desktops this
// server has authorised.
import AuthorizedDesktops from '../../pairing/AuthorizedDesktops'
import DesktopPairingView from '../../pairing/DesktopPairingView'

export default function MobileSection() {
  return (
    <div className="mobile-settings">
      <DesktopPairingView />
      <AuthorizedDesktops />
    </div>
  )
}
