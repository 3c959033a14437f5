// The page's root: the direct-file viewer beside the start-up gate, so a file handed over by the
// desktop process can be shown at any stage of start-up. Only the desktop window hands files over;
// in a browser there is no shell to ask, and only the open-file key is taken over.
import { shellPresent } from './desktop/bridge'
import DirectFileViewer, { BrowserOpenFileKey } from './direct/DirectFileViewer'
import StartupGate from './shell/StartupGate'

export default function AppRoot() {
  return (
    <>
      {shellPresent() ? <DirectFileViewer /> : <BrowserOpenFileKey />}
      <StartupGate />
    </>
  )
}
