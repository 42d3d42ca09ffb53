// In the desktop app the web channel's client script is fetched now, beside the bundle, instead
// of after the bundle has run. A file of its own: the page's security policy runs no inline script.
if (window.qt && window.qt.webChannelTransport) {
  var s = document.createElement('script');
  s.id = 'qwebchannel';
  s.src = 'qwebchannel.js';
  s.onload = s.onerror = function (e) {
    s.dataset.state = e.type;
  };
  document.head.appendChild(s);
}
