# fish completion for kova-decrypt

complete -c kova-decrypt -s h -l help -d 'Print the usage and exit'
complete -c kova-decrypt -s V -l version -d 'Print the version and exit'
complete -c kova-decrypt -l recovery -d 'Unlock with the recovery phrase instead of the master password'
complete -c kova-decrypt -l history -d 'Also export note snapshots (version history)'
complete -c kova-decrypt -l yes -d 'Write even under a cloud-synced folder'
