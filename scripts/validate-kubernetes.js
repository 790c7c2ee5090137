// Checks rendered Kubernetes manifests offline, as scripts/deploy-check.sh uses it:
//   node scripts/validate-kubernetes.js rendered.yaml CAMERA...
//
// Every object is validated against the Kubernetes API's schema: the JSON-schema validators that
// the npm package kubernetes-models compiles from the API's OpenAPI document, so nothing is
// fetched at validation time. That schema says which fields exist but does not forbid others,
// while an API server rejects unknown fields; so each object is also handed to its validator
// behind a proxy that notes which fields the validator reads, and a field it never looked at in
// an object it did look into is reported as unknown (a misspelt `volumeMount` is caught).
//
// Then what this plug-in needs of the result: one Deployment per camera named on the command
// line, one replica each, replaced with Recreate; the camera's CAMERA_ID in its ConfigMap; and
// every secret reaching the pod as a mounted file (<NAME>_FILE naming a key of a Secret volume),
// never as an environment variable.
"use strict";

const fs = require("fs");
const yaml = require("js-yaml");

const [file, ...cameras] = process.argv.slice(2);
if (!file || cameras.length === 0) {
  console.error("usage: validate-kubernetes.js rendered.yaml CAMERA...");
  process.exit(2);
}

const problems = [];
const docs = yaml.loadAll(fs.readFileSync(file, "utf8")).filter((d) => d !== null);

// A copy of `value` in which every object records the keys read from it.
function tracked(value, path, objects) {
  if (value === null || typeof value !== "object") return value;
  const copy = Array.isArray(value) ? [] : {};
  for (const [k, v] of Object.entries(value)) copy[k] = tracked(v, `${path}.${k}`, objects);
  const read = new Set();
  if (!Array.isArray(value)) objects.push({ path, keys: Object.keys(value), read });
  return new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") read.add(key);
      return Reflect.get(target, key, receiver);
    },
  });
}

function validate(doc, where) {
  if (typeof doc.apiVersion !== "string" || typeof doc.kind !== "string") {
    problems.push(`${where}: no apiVersion or kind`);
    return;
  }
  let model;
  try {
    model = require(`kubernetes-models/${doc.apiVersion}`)[doc.kind];
  } catch (e) {
    model = undefined;
  }
  if (typeof model !== "function") {
    problems.push(`${where}: no schema for ${doc.apiVersion} ${doc.kind}`);
    return;
  }
  const objects = [];
  const data = tracked(doc, "", objects);
  try {
    model.prototype.validate.call(data);
  } catch (e) {
    problems.push(`${where}: ${e.message}`);
  }
  // An object the validator read nothing of is free-form in the schema (or under a wrong key,
  // which its parent reports).
  for (const o of objects) {
    if (o.read.size === 0) continue;
    for (const k of o.keys) {
      if (!o.read.has(k)) problems.push(`${where}: unknown field ${o.path.slice(1) ? o.path.slice(1) + "." : ""}${k}`);
    }
  }
}

const byKind = {};
docs.forEach((doc, i) => {
  const where = `${doc.kind || "object"} ${(doc.metadata && doc.metadata.name) || `#${i + 1}`}`;
  validate(doc, where);
  const list = (byKind[doc.kind] = byKind[doc.kind] || new Map());
  const name = doc.metadata && doc.metadata.name;
  if (list.has(name)) problems.push(`${where}: the name is used twice`);
  list.set(name, doc);
});

function named(kind, name) {
  return byKind[kind] && byKind[kind].get(name);
}

const deployments = [...((byKind.Deployment && byKind.Deployment.values()) || [])];
const seen = new Set();
for (const d of deployments) {
  const where = `Deployment ${d.metadata.name}`;
  const spec = d.spec || {};
  if (spec.replicas !== 1) problems.push(`${where}: replicas must be 1, not ${spec.replicas}`);
  if (!spec.strategy || spec.strategy.type !== "Recreate") problems.push(`${where}: strategy must be Recreate`);
  const pod = (spec.template && spec.template.spec) || {};
  const volumes = new Map((pod.volumes || []).map((v) => [v.name, v]));
  for (const c of pod.containers || []) {
    const env = {};
    for (const from of c.envFrom || []) {
      if (from.secretRef) problems.push(`${where}: secrets reach ${c.name} as environment variables (envFrom)`);
      const cm = from.configMapRef && named("ConfigMap", from.configMapRef.name);
      if (from.configMapRef && !cm) problems.push(`${where}: no ConfigMap ${from.configMapRef.name}`);
      Object.assign(env, (cm && cm.data) || {});
    }
    for (const e of c.env || []) {
      if (e.valueFrom && e.valueFrom.secretKeyRef) problems.push(`${where}: ${e.name} comes from a Secret as a variable`);
      env[e.name] = e.value;
    }
    const camera = env.CAMERA_ID;
    if (!cameras.includes(camera)) problems.push(`${where}: CAMERA_ID ${camera} is none of ${cameras.join(", ")}`);
    if (seen.has(camera)) problems.push(`${where}: a second Deployment for camera ${camera}`);
    seen.add(camera);
    const fileVars = Object.keys(env).filter((k) => k.endsWith("_FILE"));
    if (fileVars.length === 0) problems.push(`${where}: no secret is read from a file`);
    for (const k of fileVars) {
      if (env[k.slice(0, -"_FILE".length)]) problems.push(`${where}: both ${k.slice(0, -5)} and ${k} are set`);
      const mount = (c.volumeMounts || []).find((m) => env[k].startsWith(m.mountPath.replace(/\/?$/, "/")));
      const volume = mount && volumes.get(mount.name);
      const secret = volume && volume.secret && named("Secret", volume.secret.secretName);
      const key = mount && env[k].slice(mount.mountPath.replace(/\/?$/, "/").length);
      if (!secret) {
        problems.push(`${where}: ${k}=${env[k]} is not in a mounted Secret of this kustomization`);
      } else if (!((secret.data && key in secret.data) || (secret.stringData && key in secret.stringData))) {
        problems.push(`${where}: ${k}=${env[k]}: Secret ${secret.metadata.name} has no key ${key}`);
      } else if (!mount.readOnly) {
        problems.push(`${where}: the secret volume ${mount.name} is mounted writable`);
      }
    }
  }
}
for (const c of cameras) if (!seen.has(c)) problems.push(`no Deployment for camera ${c}`);

if (problems.length) {
  for (const p of problems) console.error(`validate-kubernetes: ${p}`);
  process.exit(1);
}
const counts = Object.entries(byKind)
  .map(([k, m]) => `${m.size} ${k}`)
  .join(", ");
console.log(`validate-kubernetes: ${docs.length} objects valid (${counts}); ${cameras.length} cameras, secrets as files`);
