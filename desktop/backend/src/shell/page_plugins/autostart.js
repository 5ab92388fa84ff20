(function (api) {
  const call = (cmd) => api.invoke('plugin:autostart|' + cmd);
  api.autostart = Object.freeze({
    plugin: 'autostart',
    call: (cmd, args = {}) => api.invoke('plugin:autostart|' + cmd, args),
    enable: () => call('enable'),
    disable: () => call('disable'),
    isEnabled: () => call('is_enabled'),
  });
})
