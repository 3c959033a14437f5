"""Stand-in for pychromecast in end-to-end tests of DLNA casting: Chromecast discovery finds
nothing and sends no mDNS, so a scan costs no time and stays off every network."""


def get_chromecasts(timeout=None, **kwargs):
    return [], None


def get_chromecast_from_host(host, tries=None, timeout=None, **kwargs):
    raise OSError("no Chromecast in this test")
