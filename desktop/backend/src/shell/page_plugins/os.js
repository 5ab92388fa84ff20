(function (api) {
  const call = (cmd) => api.invoke('plugin:os|' + cmd);
  api.os = Object.freeze({
    plugin: 'os',
    call: (cmd, args = {}) => api.invoke('plugin:os|' + cmd, args),
    arch: () => call('arch'),
    locale: () => call('locale'),
    type: () => call('os_type'),
    platform: () => call('platform'),
    version: () => call('version'),
  });
})
