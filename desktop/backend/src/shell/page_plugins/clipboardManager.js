(function (api) {
  api.clipboardManager = Object.freeze({
    plugin: 'clipboard-manager',
    call: (cmd, args = {}) => api.invoke('plugin:clipboard-manager|' + cmd, args),
    writeText: (text, options) =>
      api.invoke('plugin:clipboard-manager|write_text', { text: String(text), label: (options && options.label) ?? null }),
  });
})
