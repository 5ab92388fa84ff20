(function (api) {
  const cmd = (name) => 'plugin:credentials|' + name;
  api.credentials = Object.freeze({
    plugin: 'credentials',
    call: (name, args = {}) => api.invoke(cmd(name), args),
    // Resolves with the text, or null when there is no such entry.
    get: (name) => api.invoke(cmd('get'), { name: String(name) }),
    set: (name, value) => api.invoke(cmd('set'), { name: String(name), value: String(value) }),
    remove: (name) => api.invoke(cmd('delete'), { name: String(name) }),
  });
})
