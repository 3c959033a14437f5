import { enableBrowserLog } from './browserLog'

enableBrowserLog()
